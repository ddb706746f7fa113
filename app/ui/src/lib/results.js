// Found files as the results screen shows them, read from the catalog's records.
import { lastPathComponent } from './format.js';
import {
  firstText, isRecord, readList, readNumber, readOptionalNumber, readOptionalText, readRecord,
  readText, readTextList,
} from './read.js';

export const CATEGORIES = ['photo', 'video', 'document', 'audio', 'archive', 'other'];
export const CATEGORY_LABELS = {
  photo: 'Photos', video: 'Videos', document: 'Documents', audio: 'Audio', archive: 'Archives', other: 'Other',
};
export const HEALTH_TEXTS = {
  intact: 'Structure appears complete', partial: 'Some damage detected', fragment: 'Fragment only',
};
export const PAGE_SIZE = 200;
const ORIGINS = ['existingFile', 'officeCheckpoint', 'carved', 'filesystemUndelete'];
const HEALTHS = ['intact', 'partial', 'fragment'];
const PREVIEW_KINDS = ['image', 'video', 'document', 'none'];

export const ORIGIN_LABELS = {
  existingFile: 'Existing file',
  officeCheckpoint: 'Office checkpoint',
  carved: 'Found by file signature',
  filesystemUndelete: 'Deleted filesystem entry',
};

export function originLabel(origin) {
  return ORIGIN_LABELS[origin] ?? 'Recovered candidate';
}

// The catalog's own kinds come first, so that a file sits under the tab whose filter the native
// side matches it by: still and raw images under Photos, project files under Other.
const KIND_CATEGORIES = new Map([
  ['still-image', 'photo'], ['raw-image', 'photo'], ['project', 'other'], ['other', 'other'],
  ['photo', 'photo'], ['image', 'photo'],
  ['video', 'video'], ['movie', 'video'],
  ['document', 'document'], ['office', 'document'], ['pdf', 'document'], ['text', 'document'],
  ['spreadsheet', 'document'], ['presentation', 'document'],
  ['audio', 'audio'], ['music', 'audio'],
  ['archive', 'archive'], ['compressed', 'archive'],
]);

const EXTENSION_CATEGORIES = new Map([
  ...'jpg jpeg png gif tif tiff heic nef cr2 cr3 arw dng raf orf rw2'.split(' ').map((e) => [e, 'photo']),
  ...'mov mp4 m4v avi mkv mts m2ts webm 3gp'.split(' ').map((e) => [e, 'video']),
  ...'doc docx docm xls xlsx xlsm ppt pptx pdf rtf odt ods odp pages numbers key txt csv'.split(' ').map((e) => [e, 'document']),
  ...'wav mp3 m4a aac flac ogg aiff'.split(' ').map((e) => [e, 'audio']),
  ...'zip 7z rar tar gz'.split(' ').map((e) => [e, 'archive']),
]);

export function categoryFrom(kind, extension) {
  const byKind = KIND_CATEGORIES.get(String(kind ?? '').toLowerCase());
  if (byKind) return byKind;
  return EXTENSION_CATEGORIES.get(String(extension ?? '').toLowerCase()) ?? 'other';
}

function readConfidence(value) {
  let confidence = 70;
  if (typeof value === 'string') confidence = value === 'high' ? 96 : value === 'medium' ? 78 : 52;
  else if (typeof value === 'number' && Number.isFinite(value)) confidence = value;
  return Math.min(100, Math.max(0, confidence));
}

function previewKindFrom(item, category) {
  const own = readText(readRecord(item, 'preview'), 'kind');
  if (PREVIEW_KINDS.includes(own)) return own;
  const declared = readText(item, 'previewKind');
  if (declared === 'text' || declared === 'document') return 'document';
  if (['image', 'video', 'none'].includes(declared)) return declared;
  return { photo: 'image', video: 'video', document: 'document' }[category] ?? 'none';
}

/** A result of `list_scan_results` (or a demo sample) as a ResultView; `index` is its page position. */
export function readResult(raw, index) {
  const item = isRecord(raw?.item) ? raw.item : raw;
  const originalPath = firstText(item, ['sourcePath', 'originalPath', 'path']);
  const name = firstText(item, ['displayName', 'name'])
    ?? (originalPath ? lastPathComponent(originalPath) : `Recovered file ${index + 1}`);
  const dot = name.lastIndexOf('.');
  const extension = (readOptionalText(item, 'extension') ?? (dot >= 0 ? name.slice(dot + 1) : '')).toUpperCase();
  const confidence = readConfidence(item?.confidence);
  const declaredCategory = readText(item, 'category');
  const category = CATEGORIES.includes(declaredCategory) ? declaredCategory : categoryFrom(readText(item, 'kind'), extension);
  const declaredOrigin = readText(item, 'origin');
  const origin = ORIGINS.includes(declaredOrigin) ? declaredOrigin : 'unknown';
  const modifiedUnixMs = readNumber(item, 'modifiedUnixMs');
  const declaredHealth = readText(item, 'health');
  let health = declaredHealth;
  if (!HEALTHS.includes(health)) health = confidence >= 90 ? 'intact' : confidence >= 60 ? 'partial' : 'fragment';
  const evidence = readTextList(item, 'evidence');
  // Why the native side can no longer save this file (gone from the folder its scan kept it in).
  const unavailable = readOptionalText(raw, 'unavailable');
  const preview = readRecord(item, 'preview');
  const previewMetadata = readRecord(preview, 'metadata');
  let metadata = previewMetadata
    ? Object.fromEntries(Object.entries(previewMetadata).map(([key, value]) => [key, String(value)]))
    : {};
  if (Object.keys(metadata).length === 0) {
    metadata = {
      Format: readOptionalText(item, 'formatName') ?? (extension || 'Unknown format'),
      Origin: originLabel(origin),
      Evidence: evidence.length ? evidence.join(' · ') : 'Basic structure recognized',
    };
  }
  return {
    id: readOptionalText(item, 'id') ?? `result-${index}`,
    originalPath,
    name,
    extension,
    confidence,
    category,
    origin,
    sizeBytes: readOptionalNumber(item, 'size') ?? readNumber(item, 'sizeBytes'),
    modifiedAt: readOptionalText(item, 'modifiedAt') ?? (modifiedUnixMs > 0 ? new Date(modifiedUnixMs).toISOString() : undefined),
    health,
    recoverable: item?.recoverable !== false && !unavailable,
    unavailable,
    reason: unavailable ?? readOptionalText(item, 'reason') ?? evidence[0] ?? `${originLabel(origin)}; inspect the preview before restoring`,
    preview: {
      kind: previewKindFrom(item, category),
      text: readOptionalText(preview, 'text'),
      imageAsset: readOptionalText(preview, 'imageAsset'),
      metadata,
    },
  };
}

export function readResultList(list) {
  return (Array.isArray(list) ? list : []).map(readResult);
}

export function confidenceBand(confidence) {
  if (confidence >= 90) return 'high';
  return confidence >= 70 ? 'medium' : 'low';
}

/** The filter record sent with every page and summary request. */
export function filterRecord(state) {
  const filter = {};
  if (state.categoryFilter !== 'all') filter.category = state.categoryFilter;
  if (state.confidenceFilter !== 'all') filter.confidence = state.confidenceFilter;
  const search = state.query.trim();
  if (search) filter.search = search;
  filter.includeExistingFiles = state.showExistingFiles;
  return filter;
}

/** Whether a held result matches a filter record (the demo filters in the page). */
export function matchesFilter(result, filter) {
  if (filter.category && result.category !== filter.category) return false;
  if (filter.confidence && confidenceBand(result.confidence) !== filter.confidence) return false;
  if (!filter.includeExistingFiles && result.origin === 'existingFile') return false;
  if (filter.search) {
    const haystack = [result.name, result.extension, result.originalPath ?? ''].join(' ').toLowerCase();
    if (!haystack.includes(filter.search.toLowerCase())) return false;
  }
  return true;
}


export function confidenceLabel(confidence) {
  return { high: 'High', medium: 'Medium', low: 'Low' }[confidenceBand(confidence)];
}

/** Whether the filter record narrows anything beyond the existing-files switch. */
export function filterActive(state) {
  return state.query.trim() !== '' || state.categoryFilter !== 'all' || state.confidenceFilter !== 'all';
}

/** The rows of a page grouped by category, in tab order; empty groups are left out. */
export function groupByCategory(results) {
  return CATEGORIES
    .map((category) => ({ category, label: CATEGORY_LABELS[category], results: results.filter((r) => r.category === category) }))
    .filter((group) => group.results.length > 0);
}

/** A result's date: month and day, with the year only when it is not this year's. */
export function formatResultDate(modifiedAt, now = new Date()) {
  const date = typeof modifiedAt === 'string' ? new Date(modifiedAt) : null;
  if (!date || Number.isNaN(date.getTime())) return 'Date unknown';
  const options = { month: 'short', day: 'numeric' };
  if (date.getFullYear() !== now.getFullYear()) options.year = 'numeric';
  return new Intl.DateTimeFormat(undefined, options).format(date);
}

/** The preview command's reply in place of a result's preview part. */
export function readPreviewReply(reply, result) {
  const kind = { image: 'image', video: 'video', text: 'document', document: 'document' }[readText(reply, 'kind')] ?? 'none';
  const metadata = { Format: readOptionalText(reply, 'mimeType') ?? result.preview?.metadata?.Format ?? result.extension };
  // Whether the preview is whole is said only of a preview that is shown.
  if (kind !== 'none') metadata.Preview = reply?.truncated === true ? 'Truncated for safety' : 'Complete preview';
  const warning = readOptionalText(reply, 'warning');
  if (warning) metadata.Warning = warning;
  return {
    kind,
    imageAsset: readOptionalText(reply, 'dataUrl'),
    text: readOptionalText(reply, 'text'),
    metadata,
  };
}
