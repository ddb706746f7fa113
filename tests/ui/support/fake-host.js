// Stands in for the object the application window injects before any page script runs. Tests
// script it through window.__fakeHost: canned replies per command (a list is used in turn, its
// last entry repeating), "hold" to keep a command unanswered until the test settles it, native
// events delivered the way the window delivers them, answers for the open dialog, and a window
// close that is counted rather than done.
(() => {
  const config = window.__fakeHostConfig ?? {};
  const rules = { ...(config.replies ?? {}) };
  const calls = [];
  const pending = [];
  const listeners = new Map();
  const listenCalls = [];
  const dialogCalls = [];
  const dialogAnswers = [...(config.dialogAnswers ?? [])];
  let replying = 0;  // replies set to arrive but not yet delivered
  let windowCloses = 0;
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function nextRule(command) {
    const rule = rules[command];
    if (Array.isArray(rule)) return rule.length > 1 ? rule.shift() : rule[0];
    return rule;
  }

  function settle(entry, outcome) {
    if ('ok' in outcome) entry.resolve(clone(outcome.ok));
    else entry.reject(clone(outcome.error));
  }

  const host = {
    invoke(command, args) {
      const call = { command, args: clone(args) };
      calls.push(call);
      const rule = nextRule(command);
      return new Promise((resolve, reject) => {
        const entry = { ...call, resolve, reject };
        if (rule === undefined || rule === 'hold') pending.push(entry);
        else {
          replying += 1;
          setTimeout(() => { replying -= 1; settle(entry, rule); }, 0);
        }
      });
    },
    listen(name, handler) {
      listenCalls.push(name);
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(handler);
      return Promise.resolve(() => {
        listeners.set(name, listeners.get(name).filter((held) => held !== handler));
      });
    },
    dialog: {
      open(options) {
        dialogCalls.push(clone(options));
        return Promise.resolve(dialogAnswers.length ? dialogAnswers.shift() : null);
      },
    },
    window: {
      close() {
        windowCloses += 1;
        return Promise.resolve(null);
      },
    },
    __deliver(name, payloadText) {
      const payload = JSON.parse(payloadText);
      for (const handler of listeners.get(name) ?? []) handler(payload);
    },
  };
  Object.defineProperty(window, '__OSKAVEL_HOST__', { value: host, configurable: false });

  window.__fakeHost = {
    calls,
    listenCalls,
    dialogCalls,
    rules,
    dialogAnswers,
    commands: () => calls.map((call) => call.command),
    callsOf: (command) => calls.filter((call) => call.command === command).map((call) => call.args),
    pendingCommands: () => pending.map((entry) => entry.command),
    replying: () => replying,
    /** How often the page closed its window through the host. */
    windowCloses: () => windowCloses,
    /** Answers the oldest unanswered call of a command (or the one at `index` among them). */
    answer(command, outcome, index = 0) {
      const matching = pending.filter((entry) => entry.command === command);
      const entry = matching[index];
      if (!entry) throw new Error(`no unanswered ${command}`);
      pending.splice(pending.indexOf(entry), 1);
      settle(entry, outcome);
    },
    emit(name, payload) {
      host.__deliver(name, JSON.stringify(payload));
    },
  };
})();
