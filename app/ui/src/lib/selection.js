// The selection of the results screen: explicit ids, or every recoverable result matching a filter
// minus exclusions. These functions read and change the view state's selection fields only.
import { formatCount } from './format.js';

const sumSizes = (records) => [...records.values()].reduce((sum, result) => sum + result.sizeBytes, 0);

export function isSelected(state, id) {
  return state.selectionMode === 'allMatching' ? !state.selectionExclusions.includes(id) : state.selectedIds.includes(id);
}

export function selectedCount(state) {
  if (state.selectionMode === 'allMatching') return Math.max(0, state.filteredResultCount - state.selectionExclusions.length);
  return state.selectedIds.length;
}

export function selectedBytes(state) {
  if (state.selectionMode === 'allMatching') {
    return Math.max(0, state.filteredResultBytes - sumSizes(state.selectionExcludedResultsById));
  }
  return sumSizes(state.selectedResultsById);
}

/** The selection as `recover_selected` takes it. */
export function selectionRecord(state) {
  if (state.selectionMode === 'allMatching') {
    return { kind: 'allMatching', filter: state.selectionFilter, excludedIds: [...state.selectionExclusions] };
  }
  return { kind: 'explicit', ids: [...state.selectedIds] };
}

export function clearSelection(state) {
  state.selectionMode = 'explicit';
  state.selectedIds = [];
  state.selectedResultsById = new Map();
  state.selectionFilter = null;
  state.selectionExclusions = [];
  state.selectionExcludedResultsById = new Map();
}

export function selectAllMatching(state, filter) {
  clearSelection(state);
  state.selectionMode = 'allMatching';
  state.selectionFilter = filter;
}

/** A row's checkbox: checked means the user wants the result recovered. */
export function setSelected(state, result, checked) {
  if (!result.recoverable) return;
  const { id } = result;
  if (state.selectionMode === 'allMatching') {
    state.selectionExclusions = state.selectionExclusions.filter((held) => held !== id);
    state.selectionExcludedResultsById.delete(id);
    if (!checked) {
      state.selectionExclusions.push(id);
      state.selectionExcludedResultsById.set(id, result);
    }
    return;
  }
  state.selectedIds = state.selectedIds.filter((held) => held !== id);
  state.selectedResultsById.delete(id);
  if (checked) {
    state.selectedIds.push(id);
    state.selectedResultsById.set(id, result);
  }
}

/** After a page load: selected results take their fresh records. */
export function refreshSelectedRecords(state, results) {
  for (const result of results) {
    if (state.selectedResultsById.has(result.id)) state.selectedResultsById.set(result.id, result);
    if (state.selectionExcludedResultsById.has(result.id)) state.selectionExcludedResultsById.set(result.id, result);
  }
}

/** "Select this page": checked when the page has recoverable results and all are selected. */
export function pageSelection(state, rows) {
  const recoverable = rows.filter((result) => result.recoverable);
  return {
    disabled: recoverable.length === 0,
    checked: recoverable.length > 0 && recoverable.every((result) => isSelected(state, result.id)),
  };
}

/** The select-all banner's text and button, or null when it is not shown. */
export function selectAllBanner(state, rowsOnPage) {
  if (state.filteredResultCount <= rowsOnPage) return null;
  if (state.selectionMode === 'allMatching') {
    const excluded = state.selectionExclusions.length;
    return {
      text: `${formatCount(state.filteredResultCount)} matching files are selected${excluded ? ` except ${formatCount(excluded)}` : ''}.`,
      action: 'clear-selection',
      button: 'Clear selection',
    };
  }
  return {
    text: 'Select every recoverable result matching these filters without loading them all.',
    action: 'select-all-matching',
    button: `Select all ${formatCount(state.filteredResultCount)}`,
  };
}
