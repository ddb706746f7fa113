// The interface's error record and the rules that turn any failure value into it.

export const KNOWN_CODES = new Set([
  'inventoryUnavailable', 'sourceUnavailable', 'sourceChanged', 'sourceLocked', 'sourceUnsupported',
  'noMedia', 'permissionDenied', 'approvalCancelled', 'unsafeDestination', 'destinationUnverified',
  'workspaceUnavailable', 'busy', 'engineUnavailable', 'io', 'cancelled', 'unknown',
]);

// Codes that mean the chosen source is no longer the one the user picked.
export const STALE_SOURCE_CODES = new Set([
  'sourceUnavailable', 'sourceChanged', 'sourceLocked', 'sourceUnsupported', 'noMedia',
]);

const LOWER_CASE_CODES = new Map([
  ['volumeunavailable', 'sourceUnavailable'],
  ['sourcechanged', 'sourceChanged'],
  ['unsafedestination', 'unsafeDestination'],
  ['destinationunverified', 'destinationUnverified'],
  ['workspaceunavailable', 'workspaceUnavailable'],
  ['permissiondenied', 'permissionDenied'],
  ['approvalrequired', 'permissionDenied'],
  ['unauthorized', 'permissionDenied'],
  // Only the administrator prompt spells it other than "cancelled": the user declined approval.
  ['cancelled', 'approvalCancelled'],
  ['engineunavailable', 'engineUnavailable'],
  ['busy', 'busy'],
  ['io', 'io'],
]);

/** The error the bridge raises; a failure that the interface itself detected. */
export class RecoveryBackendError extends Error {
  constructor(code, message, recoverable = true) {
    super(message);
    this.name = 'RecoveryBackendError';
    this.code = code;
    this.recoverable = recoverable;
  }

  static from(error) {
    const raised = new RecoveryBackendError(error.code, error.message, error.recoverable);
    if (error.detail) raised.detail = error.detail;
    return raised;
  }
}

export function mapErrorCode(code, fallbackCode) {
  if (typeof code !== 'string') return fallbackCode;
  if (KNOWN_CODES.has(code)) return code;
  return LOWER_CASE_CODES.get(code.toLowerCase()) ?? fallbackCode;
}

// The system's raw words a message was shortened from, kept only when there are some.
function withDetail(error, detail) {
  return typeof detail === 'string' && detail.trim() !== '' ? { ...error, detail } : error;
}

/** Turns a failure value (raised error, native error record, text, anything) into an OperationError. */
export function normalizeError(failure, operation, fallbackCode, fallbackMessage) {
  if (failure instanceof RecoveryBackendError) {
    return withDetail({ operation, code: failure.code, message: failure.message, recoverable: failure.recoverable !== false }, failure.detail);
  }
  if (failure !== null && typeof failure === 'object' && !Array.isArray(failure)) {
    const inner = failure.error !== null && typeof failure.error === 'object' && !Array.isArray(failure.error)
      ? failure.error
      : failure;
    return withDetail({
      operation,
      code: mapErrorCode(inner.code, fallbackCode),
      message: typeof inner.message === 'string' ? inner.message : fallbackMessage,
      recoverable: inner.retryable !== false,
    }, inner.detail);
  }
  if (typeof failure === 'string' && failure !== '') {
    return { operation, code: fallbackCode, message: failure, recoverable: true };
  }
  return { operation, code: fallbackCode, message: fallbackMessage, recoverable: true };
}

/** The bridge's way to raise a normalised failure. */
export function backendError(failure, fallbackCode, fallbackMessage) {
  return RecoveryBackendError.from(normalizeError(failure, '', fallbackCode, fallbackMessage));
}

/**
 * The text a screen shows for a failure it does not normalise: the message of an error raised
 * inside the interface, else (a command's own failure value) the screen's fixed text.
 */
export function failureText(failure, fallbackText) {
  if (failure instanceof Error && typeof failure.message === 'string' && failure.message !== '') {
    return failure.message;
  }
  return fallbackText;
}

export function isStaleSourceCode(code) {
  return STALE_SOURCE_CODES.has(code);
}

// What a failure is about, by its code and, for the codes that do not say, by the words of its
// message: the title over it names that, not always the source.
const SUBJECT_BY_CODE = {
  unsafeDestination: 'destination',
  destinationUnverified: 'destination',
  workspaceUnavailable: 'workspace',
};

/**
 * "source", "destination", "workspace", "dataFolder" or "approval" (administrator approval was
 * declined or could not be asked for: nothing was read). `context.dataFolderWorkspace` says that
 * the work's workspace is the application's own data folder (an analysis of a disk image).
 */
export function failureSubject(error, context = {}) {
  const code = error?.code;
  if (STALE_SOURCE_CODES.has(code)) return 'source';
  const message = String(error?.message ?? '').toLowerCase();
  const workspace = /workspace|work directory|work root|analysis directory/.test(message);
  if (workspace || code === 'workspaceUnavailable') return context.dataFolderWorkspace ? 'dataFolder' : 'workspace';
  if (code === 'approvalCancelled' || (code === 'permissionDenied' && message.includes('administrator approval'))) return 'approval';
  let subject = SUBJECT_BY_CODE[code];
  if (!subject && /app data|data directory|data folder/.test(message)) subject = 'dataFolder';
  if (!subject && /destination|output directory|output folder/.test(message)) subject = 'destination';
  // A disk image's analysis writes nowhere but the data folder: no destination was chosen.
  if (subject === 'destination' && context.dataFolderWorkspace) return 'dataFolder';
  return subject ?? 'source';
}
