// Puts the flows of the page together. A flow is a record of optional parts:
//   name      its key in `runtime`
//   state     () => its view-state fields (the screens read one flat record made of all of them)
//   runtime   () => its own bookkeeping the screens never read (generations, caches, timers)
//   startOver the method that forgets this flow's part of the last review (New scan, another job)
//   actions   data-action value -> (app, element) => …
//   clicks    selector of a clickable without an action -> (app, element) => …
//   changes   changed control's key (its name) -> (app, input) => …
//   inputs    typed-in control's name -> (app, input) => …
//   events    bridge event -> (app, payload) => …
//   modals    modal name -> (app) => {title, text, keep, confirm, action, returnFocus}
//   screens   screen name -> (app) => markup
//   methods   functions installed on the app, called with the app as `this`
// Two flows that claim one name are refused: a flow added later must not silently replace
// another's handler or field.

const TABLES = ['actions', 'clicks', 'changes', 'inputs', 'events', 'modals', 'screens', 'methods'];

const owns = (record, key) => Object.prototype.hasOwnProperty.call(record, key);

function mergeInto(target, source, what, owner) {
  for (const [key, value] of Object.entries(source ?? {})) {
    if (owns(target, key)) throw new Error(`${what} "${key}" of flow "${owner}" is already taken`);
    target[key] = value;
  }
}

/** The merged tables, the initial view state, each flow's runtime and the start-over steps. */
export function composeFlows(flows) {
  const composed = { state: {}, runtime: {}, startOver: [] };
  for (const table of TABLES) composed[table] = {};
  for (const flow of flows) {
    if (owns(composed.runtime, flow.name)) throw new Error(`flow "${flow.name}" is already taken`);
    mergeInto(composed.state, flow.state?.(), 'state field', flow.name);
    composed.runtime[flow.name] = flow.runtime?.() ?? {};
    if (flow.startOver) composed.startOver.push(flow.startOver);
    for (const table of TABLES) mergeInto(composed[table], flow[table], table.replace(/s$/, ''), flow.name);
  }
  return composed;
}
