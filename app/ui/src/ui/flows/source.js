// Choosing what to scan: the connected drives, a folder or a disk image, the scan kind and the
// risks the user accepts for it.
import { normalizeError } from '../../lib/errors.js';
import {
  defaultScanKind, isDeviceSelectable, isLiveSource, isVolumeChoosable, revalidateSource,
} from '../../lib/sources.js';
import { sourceScreen } from '../screens/source.js';
import { attributeValue } from '../shell.js';

// What a chosen source offers next, brought into view when the source is chosen.
const SCAN_CHOICES = '.scan-options';

/** What this computer offers: the engines and the drives. Kept for as long as the page lives. */
function inventoryFields() {
  return {
    engineStatus: null,
    sourceInventoryStatus: 'idle',
    sourceInventoryError: null,
    physicalDevices: [],
  };
}

/** The chosen source and what was chosen about scanning it. */
function choiceFields() {
  return {
    source: null,
    sourceStale: false,
    sourceReplaced: false,
    scanKind: 'quick',
    acknowledgeSystemVolumeRisk: false,
    acknowledgeUnknownEncryptionWholeMediaCarve: false,
    // A job reopened from history has no live source to compare a destination with, so only a
    // destination on a disk the native side named will do.
    historyRequiresVerifiedDestination: false,
  };
}

export const sourceFlow = {
  name: 'source',

  state: () => ({ ...inventoryFields(), ...choiceFields() }),

  runtime: () => ({ refreshing: false }),

  startOver() {
    this.forgetSource();
  },

  actions: {
    'refresh-devices': (app) => app.refreshDevices(),
    'select-physical-device': (app, element) => app.selectPhysicalDevice(element.dataset.deviceId),
    'select-logical-volume': (app, element) => app.selectLogicalVolume(element.dataset.deviceId, element.dataset.volumeId),
    'choose-folder': (app) => app.chooseSource('folder'),
    'choose-image': (app) => app.chooseSource('disk_image'),
    'clear-source': (app) => app.clearSource(),
    'new-scan': (app) => app.newScan(),
  },

  changes: {
    'scan-kind': (app, input) => app.chooseScanKind(input.value),
    'system-volume-risk': (app, input) => {
      app.state.acknowledgeSystemVolumeRisk = input.checked;
      app.render({ focus: 'input[name="system-volume-risk"]' });
    },
    'unknown-encryption-carve-risk': (app, input) => {
      app.state.acknowledgeUnknownEncryptionWholeMediaCarve = input.checked;
      app.render({ focus: 'input[name="unknown-encryption-carve-risk"]' });
    },
  },

  screens: {
    source: (app) => sourceScreen(app.state, app.mode),
  },

  methods: {
    forgetSource() {
      Object.assign(this.state, choiceFields());
    },

    resetAcknowledgements() {
      this.state.acknowledgeSystemVolumeRisk = false;
      this.state.acknowledgeUnknownEncryptionWholeMediaCarve = false;
    },

    markStale(code) {
      this.state.sourceStale = true;
      if (code === 'sourceChanged') this.state.sourceReplaced = true;
    },

    async refreshDevices() {
      const own = this.runtime.source;
      if (own.refreshing) return;
      own.refreshing = true;
      const { state } = this;
      state.sourceInventoryStatus = state.physicalDevices.length ? 'refreshing' : 'loading';
      state.sourceInventoryError = null;
      this.resetAcknowledgements();
      this.render();
      try {
        const devices = await this.backend.listRecoverySources();
        state.physicalDevices = devices;
        state.sourceInventoryStatus = devices.length ? 'ready' : 'empty';
        if (isLiveSource(state.source)) {
          const checked = revalidateSource(state.source, devices);
          state.source = checked.source;
          state.sourceStale = checked.stale;
          state.sourceReplaced = checked.replaced;
        }
      } catch (failure) {
        state.sourceInventoryStatus = 'error';
        state.sourceInventoryError = normalizeError(failure, 'list_recovery_sources', 'inventoryUnavailable', 'Could not list connected storage devices');
      } finally {
        own.refreshing = false;
      }
      this.render();
    },

    /** A new source: everything chosen for the last one goes with it. */
    takeSource(source) {
      this.forgetSource();
      this.forgetWorkingFolders();
      this.state.source = source;
      this.state.scanKind = defaultScanKind(source);
    },

    selectPhysicalDevice(deviceId) {
      const device = this.state.physicalDevices.find((candidate) => candidate.id === deviceId);
      if (!device || !isDeviceSelectable(device)) return;
      this.takeSource({ kind: 'physical_device', label: device.label, sizeBytes: device.capacityBytes, physicalDevice: device });
      this.render({ focus: `[data-action="select-physical-device"][data-device-id="${attributeValue(deviceId)}"]`, reveal: SCAN_CHOICES });
    },

    selectLogicalVolume(deviceId, volumeId) {
      const device = this.state.physicalDevices.find((candidate) => candidate.id === deviceId);
      const volume = device?.volumes.find((candidate) => candidate.id === volumeId);
      if (!volume || !isVolumeChoosable(volume)) return;
      this.takeSource({
        kind: 'logical_volume', label: volume.label, path: volume.mountPoint, sizeBytes: volume.capacityBytes, volume, physicalDevice: device,
      });
      this.render({ focus: `[data-action="select-logical-volume"][data-volume-id="${attributeValue(volumeId)}"]`, reveal: SCAN_CHOICES });
    },

    async chooseSource(kind) {
      const { state } = this;
      if (state.busyAction === 'choose-folder' || state.busyAction === 'choose-image') return;
      state.busyAction = kind === 'folder' ? 'choose-folder' : 'choose-image';
      this.render();
      try {
        const chosen = await this.backend.chooseSource(kind);
        if (chosen) {
          const physicalDevice = chosen.volume
            ? state.physicalDevices.find((device) => device.id === chosen.volume.physicalDeviceId)
            : undefined;
          this.takeSource({ ...chosen, physicalDevice });
        }
      } catch (failure) {
        this.toast(normalizeError(failure, 'choose_source', 'sourceUnavailable', 'The selected source could not be opened.').message, 'warning');
      }
      state.busyAction = null;
      this.render(state.source ? { reveal: SCAN_CHOICES } : {});
    },

    clearSource() {
      this.forgetSource();
      this.forgetWorkingFolders();
      this.render();
    },

    /** Another kind of scan needs its working folders chosen for it again. */
    chooseScanKind(value) {
      const { state } = this;
      state.scanKind = value === 'deep' || value === 'filesystem' ? value : 'quick';
      this.resetAcknowledgements();
      this.forgetWorkingFolders({ keepImageWorkspace: true });
      this.render({ focus: `input[name="scan-kind"][value="${attributeValue(state.scanKind)}"]` });
    },

    /** "New scan": back to choosing a source, with the history brought up to date. */
    newScan() {
      this.startOver();
      this.render();
      this.loadHistory();
    },
  },
};
