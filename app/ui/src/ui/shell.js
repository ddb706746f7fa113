// What every screen shares: rendering the page from the view state, in-place text updates, toasts,
// the confirmation modal, and routing clicks, changes, typing and keys to the flows' tables.
import { ScrollMemory } from '../lib/scroll.js';
import { header, modal } from './chrome.js';
import { html } from './html.js';
import { icon } from './icons.js';

const TOAST_SHOW_MS = 10;
const TOAST_HIDE_MS = 4200;
const TOAST_REMOVE_MS = 180;
const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex]';

/** A value written into an attribute selector. */
export function attributeValue(value) {
  return String(value).replace(/["\\]/g, '\\$&');
}

/** The key a changed control is routed by: its name; a result's checkbox has none of its own. */
function changeKey(input) {
  if (input.name) return input.name;
  return input.dataset?.resultCheck !== undefined ? 'result-check' : '';
}

export const shell = {
  name: 'shell',

  state: () => ({
    screen: 'source',
    // The open modal's name, or null.
    modal: null,
    // The action whose work is under way; its control shows it and refuses a second press.
    busyAction: null,
  }),

  // `revealedRefusal`: the folder refusal last brought into view, so that each is brought once.
  runtime: () => ({ scrollMemory: new ScrollMemory(), previousScreen: null, revealedRefusal: null }),

  startOver() {
    this.state.screen = 'source';
    this.forgetScroll();
  },

  actions: {
    'dismiss-modal': (app) => app.dismissModal(),
  },

  methods: {
    screenMarkup() {
      const draw = this.screens[this.state.screen] ?? this.screens.source;
      return draw(this);
    },

    /**
     * Rebuilds the whole page from the view state. `focus` names an element to focus afterwards;
     * `reveal` one that the user's last action brought up, scrolled into view. A new folder refusal
     * is brought into view by itself.
     */
    render({ focus, reveal } = {}) {
      const { state, root, win } = this;
      const own = this.runtime.shell;
      for (const element of root.querySelectorAll('[data-preserve-scroll]')) {
        own.scrollMemory.save(element.dataset.preserveScroll, element.scrollLeft, element.scrollTop);
      }
      const open = state.modal ? this.modals[state.modal]?.(this) : null;
      root.innerHTML = String(html`${header(state.screen)}<main id="main-content" tabindex="-1">${this.screenMarkup()}</main>${open ? modal(open) : ''}`);
      const restore = () => {
        for (const element of root.querySelectorAll('[data-preserve-scroll]')) {
          const { left, top } = own.scrollMemory.get(element.dataset.preserveScroll);
          element.scrollLeft = left;
          element.scrollTop = top;
        }
      };
      restore();
      win.requestAnimationFrame(restore);
      const changed = state.screen !== own.previousScreen;
      // A new screen starts at its top at once: the smooth scroll the style sheet asks for would run
      // from the old screen's offset over content that is gone, and WebKit can be left showing the
      // old screen's tiles at an offset past the new screen's end.
      if (changed) win.scrollTo({ top: 0, left: 0, behavior: 'instant' });
      let shown = reveal && root.querySelector(reveal) ? reveal : null;
      if (!shown && state.folderRefusal && state.folderRefusal !== own.revealedRefusal && root.querySelector('[data-folder-refusal]')) {
        own.revealedRefusal = state.folderRefusal;
        shown = '[data-folder-refusal]';
      }
      // After the restored offsets: only as far as needed, and not at all when it is in view.
      if (shown) win.requestAnimationFrame(() => root.querySelector(shown)?.scrollIntoView({ block: 'nearest', behavior: 'instant' }));
      if (state.modal) {
        win.requestAnimationFrame(() => root.querySelector('[data-modal-default]')?.focus());
      } else if (focus) {
        this.focusElement(root.querySelector(focus));
      } else if (changed) {
        win.requestAnimationFrame(() => root.querySelector('[data-screen-title]')?.focus({ preventScroll: true }));
      }
      own.previousScreen = state.screen;
      this.markJobInAddress();
    },

    /**
     * The page's address names the job on screen, so that a page the window loads again (its
     * process ended) comes back to it; nothing of it is stored.
     */
    markJobInAddress() {
      const { state, win } = this;
      const wanted = state.scanId && state.screen !== 'source' ? `#job=${encodeURIComponent(state.scanId)}` : '';
      if (!win.history?.replaceState || (win.location?.hash ?? '') === wanted) return;
      win.history.replaceState(null, '', wanted || win.location.pathname);
    },

    /** Scroll positions belong to one review; another one starts at the top. */
    forgetScroll() {
      this.runtime.shell.scrollMemory.clear();
    },

    focusElement(element) {
      if (!element) return;
      element.focus({ preventScroll: true });
      if (element.type === 'search' || element.type === 'text') {
        const end = element.value.length;
        element.setSelectionRange(end, end);
      }
    },

    setText(scope, ref, text) {
      const element = scope.querySelector(`[data-ref="${ref}"]`);
      if (element && element.textContent !== text) element.textContent = text;
    },

    replaceInPlace(ref, markup) {
      const element = this.root.querySelector(`[data-ref="${ref}"]`);
      if (!element) return false;
      const text = String(markup);
      if (element.innerHTML !== text) element.innerHTML = text;
      return true;
    },

    toast(text, tone = 'neutral') {
      const element = this.doc.createElement('div');
      element.className = `toast ${tone}`;
      const iconName = tone === 'success' ? 'circleCheck' : tone === 'warning' ? 'warning' : 'info';
      element.innerHTML = String(html`${icon(iconName)}<span>${text}</span>`);
      this.toastRoot.append(element);
      this.win.setTimeout(() => element.classList.add('visible'), TOAST_SHOW_MS);
      this.win.setTimeout(() => {
        element.classList.remove('visible');
        this.win.setTimeout(() => element.remove(), TOAST_REMOVE_MS);
      }, TOAST_HIDE_MS);
    },

    onClick(event) {
      const backdrop = event.target.closest?.('[data-modal-backdrop]');
      if (backdrop && event.target === backdrop) {
        this.dismissModal();
        return;
      }
      for (const [selector, handle] of Object.entries(this.clicks)) {
        const target = event.target.closest?.(selector);
        if (target && this.root.contains(target)) {
          handle(this, target);
          return;
        }
      }
      const element = event.target.closest?.('[data-action]');
      if (!element || !this.root.contains(element) || element.disabled) return;
      this.actions[element.dataset.action]?.(this, element);
    },

    onChange(event) {
      this.changes[changeKey(event.target)]?.(this, event.target);
    },

    onInput(event) {
      this.inputs[event.target.name]?.(this, event.target);
    },

    onKeyDown(event) {
      if (!this.state.modal) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        this.dismissModal();
        return;
      }
      if (event.key !== 'Tab') return;
      const panel = this.root.querySelector('.modal');
      if (!panel) return;
      const items = [...panel.querySelectorAll(FOCUSABLE)]
        .filter((element) => !element.disabled && element.getAttribute('tabindex') !== '-1');
      if (items.length === 0) {
        // Nothing to move to: the focus stays in the panel, not on the page behind it.
        event.preventDefault();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const active = this.doc.activeElement;
      const inside = panel.contains(active);
      if (event.shiftKey && (active === first || !inside)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || !inside)) {
        event.preventDefault();
        first.focus();
      }
    },

    openModal(name) {
      this.state.modal = name;
      this.render();
    },

    /** Closes the modal unanswered; the focus goes back to the control that opened it. */
    dismissModal() {
      const open = this.state.modal ? this.modals[this.state.modal]?.(this) : null;
      if (open?.lasting) return;
      this.state.modal = null;
      this.render({ focus: open?.returnFocus });
    },
  },
};
