// The view state: one record that every screen reads and only handlers change.

/** Results, paging and selection of a review that holds nothing yet. */
function emptyResults() {
  return {
    results: [],
    resultPage: 0,
    resultCursors: [0],
    resultNextCursor: 0,
    resultHasMore: false,
    filteredItemCount: 0,
    filteredResultCount: 0,
    filteredResultBytes: 0,
    selectedIds: [],
    selectedResultsById: new Map(),
    selectionMode: 'explicit',
    selectionFilter: null,
    selectionExclusions: [],
    selectionExcludedResultsById: new Map(),
    activeResultId: null,
  };
}

function reviewFields() {
  return {
    screen: 'source',
    source: null,
    sourceStale: false,
    sourceReplaced: false,
    scanKind: 'quick',
    scanId: '',
    scanProgress: null,
    scanFailure: null,
    scanCanceled: false,
    scanCancelPending: false,
    scanPartial: false,
    scanWarnings: [],
    filesystemAnalysis: null,
    activePartitionId: null,
    filesystemRecoverySummary: null,
    ...emptyResults(),
    resultTotalCount: 0,
    resultLoading: false,
    query: '',
    categoryFilter: 'all',
    confidenceFilter: 'all',
    showExistingFiles: false,
    acknowledgeSystemVolumeRisk: false,
    acknowledgeUnknownEncryptionWholeMediaCarve: false,
    filesystemWorkspace: null,
    imageWorkspace: null,
    destination: null,
    recoveryJobId: '',
    recoveryProgress: null,
    recoverySummary: null,
    modal: null,
    busyAction: null,
    historyRequiresVerifiedDestination: false,
  };
}

export function initialViewState() {
  return {
    ...reviewFields(),
    engineStatus: null,
    sourceInventoryStatus: 'idle',
    sourceInventoryError: null,
    physicalDevices: [],
    jobHistory: [],
    jobHistoryStatus: 'idle',
    jobHistoryError: null,
  };
}

/**
 * "New scan": the whole review starts over. The device list, the engine status, the history,
 * the scan kind (the next chosen source sets it) and anything in flight stay.
 */
export function resetReview(state) {
  const { modal, busyAction, scanKind, recoveryJobId } = state;
  Object.assign(state, reviewFields(), { modal, busyAction, scanKind, recoveryJobId });
}

/** Results, paging and selection emptied (a new run or a reopened job). */
export function clearResults(state) {
  Object.assign(state, emptyResults());
}
