import assert from 'node:assert/strict';
import { test } from 'node:test';
import { App } from '../../../app/ui/src/ui/app.js';
import { composeFlows } from '../../../app/ui/src/ui/flows/compose.js';

const base = {
  name: 'base',
  state: () => ({ shared: 1 }),
  actions: { go: () => {} },
  events: { tick: () => {} },
  methods: { helper() {} },
};

test('a flow that claims what another flow has is refused, not merged over it', () => {
  const cases = [
    ['its name', { name: 'base' }, /flow "base" is already taken/],
    ['a state field', { name: 'late', state: () => ({ shared: 2 }) }, /state field "shared" of flow "late"/],
    ['an action', { name: 'late', actions: { go: () => {} } }, /action "go" of flow "late"/],
    ['a bridge event', { name: 'late', events: { tick: () => {} } }, /event "tick" of flow "late"/],
    ['a method', { name: 'late', methods: { helper() {} } }, /method "helper" of flow "late"/],
  ];
  for (const [what, late, message] of cases) assert.throws(() => composeFlows([base, late]), message, what);
  const inherited = composeFlows([base, { name: 'late', actions: { toString: () => {} } }]);
  assert.equal(typeof inherited.actions.toString, 'function', 'a name only inherited from Object is free');
});

function detachedApp() {
  const element = { addEventListener() {} };
  return new App({ root: element, toastRoot: element, backend: { mode: 'native', on() {} }, win: element, doc: element });
}

test('starting over leaves nothing of the last review; the drives, the history and work in flight stay', () => {
  const app = detachedApp();
  const initial = { ...app.state };
  const kept = [
    'engineStatus', 'sourceInventoryStatus', 'sourceInventoryError', 'physicalDevices',
    'jobHistory', 'jobHistoryStatus', 'jobHistoryError', 'jobToRemove', 'modal', 'busyAction', 'choosingDestination',
  ];
  for (const field of Object.keys(app.state)) app.state[field] = `changed ${field}`;
  app.runtime.review.previewLoaded.set('result-1', {});
  const epoch = app.runtime.review.reviewEpoch;

  app.startOver();
  for (const [field, value] of Object.entries(app.state)) {
    if (kept.includes(field)) assert.equal(value, `changed ${field}`, `${field} stays`);
    else assert.deepEqual(value, initial[field], `${field} starts over`);
  }
  assert.equal(app.runtime.review.previewLoaded.size, 0, 'loaded previews belong to the last review');
  assert.ok(app.runtime.review.reviewEpoch > epoch, 'late preview answers of the last review are dropped');
});
