// Recovering the selection: the destination, the copy run with its progress and stop, and the
// end of the run.
import { failureSubject, failureText } from '../../lib/errors.js';
import { recoveryFailedWhole } from '../../lib/recovery.js';
import { selectedCount, selectionRecord } from '../../lib/selection.js';
import {
  destinationAlerts, destinationScreen, recoveringFiguresOf, recoveringScreen, recoveryFailedScreen, successScreen,
} from '../screens/recovery.js';

function recoveryFields() {
  return {
    recoveryJobId: '',
    recoveryProgress: null,
    recoverySummary: null,
  };
}

export const recoveryFlow = {
  name: 'recovery',

  // A folder being chosen outlives a reset of the run: its answer still lands in the destination.
  state: () => ({ ...recoveryFields(), choosingDestination: false }),

  startOver() {
    this.resetRecovery();
  },

  actions: {
    'continue-destination': (app) => app.continueToDestination(),
    'choose-destination': (app) => app.chooseRecoveryDestination(),
    'back-results': (app) => app.backToResults(),
    'start-recovery': (app) => app.startRecovery(),
    'cancel-recovery': (app) => app.openModal('cancel-recovery'),
    'confirm-cancel-recovery': (app) => app.confirmCancelRecovery(),
    'recover-more': (app) => app.recoverMore(),
    'recover-elsewhere': (app) => app.recoverElsewhere(),
  },

  events: {
    'recovery-progress': (app, progress) => app.onRecoveryProgress(progress),
    'recovery-complete': (app, summary) => app.onRecoveryComplete(summary),
  },

  modals: {
    'cancel-recovery': () => ({
      title: 'Cancel recovery?',
      text: 'Files already copied will stay in the destination. Starting this selection again may create numbered duplicates.',
      keep: 'Keep recovering',
      confirm: 'Cancel recovery',
      action: 'confirm-cancel-recovery',
      returnFocus: '[data-action="cancel-recovery"]',
    }),
  },

  screens: {
    destination: (app) => destinationScreen(app.state),
    recovering: (app) => recoveringScreen(app.state),
    success: (app) => successScreen(app.state),
    'recovery-failed': (app) => recoveryFailedScreen(app.state),
  },

  methods: {
    resetRecovery() {
      Object.assign(this.state, recoveryFields());
    },

    continueToDestination() {
      if (selectedCount(this.state) === 0) return;
      this.state.screen = 'destination';
      this.render();
    },

    async chooseRecoveryDestination() {
      const { state } = this;
      if (state.choosingDestination) return;
      state.choosingDestination = true;
      this.render();
      try {
        const folder = await this.pickFolder('recovery');
        if (folder) state.destination = folder;
      } finally {
        state.choosingDestination = false;
        this.render();
      }
    },

    backToResults() {
      this.state.screen = 'results';
      this.render();
    },

    async startRecovery() {
      const { state } = this;
      if (state.screen !== 'destination' || !state.destination || selectedCount(state) === 0) return;
      // A backstop: the screen disables Recover while a folder is being chosen.
      if (state.choosingDestination) return;
      if (destinationAlerts(state).length > 0) return;
      state.screen = 'recovering';
      this.resetRecovery();
      state.recoveryJobId = state.scanId;
      this.render();
      try {
        state.recoveryJobId = await this.backend.startRecovery(state.scanId, selectionRecord(state), state.destination);
      } catch (failure) {
        state.screen = 'destination';
        this.render();
        this.toast(failureText(failure, 'Recovery could not start.'), 'warning');
      }
    },

    onRecoveryProgress(progress) {
      this.state.recoveryProgress = progress;
      if (this.state.screen === 'recovering') this.updateRecoveryInPlace();
    },

    updateRecoveryInPlace() {
      const screen = this.root.querySelector('[data-recovering-screen]');
      if (!screen) {
        this.render();
        return;
      }
      const figures = recoveringFiguresOf(this.state);
      this.setText(screen, 'recovery-name', figures.name);
      this.setText(screen, 'recovery-count', figures.count);
      this.setText(screen, 'recovery-written', figures.written);
      screen.querySelector('[data-ref="recovery-bar"]')?.setAttribute('aria-valuenow', String(figures.percent));
      const fill = screen.querySelector('[data-ref="recovery-fill"]');
      if (fill) fill.style.width = `${figures.percent}%`;
    },

    /** The run's end: the success screen, or the failure screen when no file could be copied. */
    onRecoveryComplete(summary) {
      const { state } = this;
      if (state.modal === 'cancel-recovery' || state.modal === 'close-recovery') state.modal = null;
      state.recoverySummary = summary;
      state.screen = recoveryFailedWhole(summary) ? 'recovery-failed' : 'success';
      this.render();
    },

    /** The same selection again, into a folder chosen now. */
    async recoverElsewhere() {
      const { state } = this;
      state.destination = null;
      state.recoverySummary = null;
      state.recoveryProgress = null;
      state.screen = 'destination';
      this.render();
      await this.chooseRecoveryDestination();
    },

    async confirmCancelRecovery() {
      const { state } = this;
      if (state.screen === 'filesystem-recovering') {
        await this.cancelUndelete();
        return;
      }
      state.modal = null;
      this.render();
      const jobId = state.recoveryJobId;
      try {
        const cancelled = await this.backend.cancelRecovery(jobId);
        if (cancelled) {
          state.screen = 'destination';
          state.recoveryProgress = null;
          this.render();
          this.toast('Recovery canceled. Files already copied were kept.', 'warning');
        } else {
          this.render();
          this.toast('Recovery is already finishing and could not be canceled.', 'warning');
        }
      } catch (failure) {
        // The copy goes on; the user learns that the stop did not reach it.
        this.toast(failureText(failure, 'Recovery could not be canceled. It continues.'), 'warning');
      }
    },

    recoverMore() {
      this.resetRecovery();
      this.state.screen = 'results';
      this.render();
    },

    /** A failure the bridge reported outside any reply, while no scan is on screen. */
    recoveryFailed(error, stale) {
      const { state } = this;
      if (error.operation === 'recover_selected') {
        if (state.modal === 'cancel-recovery') state.modal = null;
        state.screen = stale ? 'results' : 'destination';
        // The reason stays beside the destination it concerns, not only in a passing toast.
        if (!stale) {
          state.folderRefusal = {
            screen: 'destination',
            title: failureSubject(error) === 'destination' ? 'This recovery destination can’t be used' : 'Recovery stopped',
            text: error.message,
          };
        }
        this.render();
        return;
      }
      if (state.screen === 'recovering' && error.recoverable) {
        state.screen = 'destination';
        this.render();
      }
    },
  },
};
