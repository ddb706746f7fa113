// Reading a filesystem analysis report, and what the partitions screen says about it.
import { formatBytes, formatCount, plural } from './format.js';
import { isRecord, readList, readOptionalNumber, readOptionalText, readText, readTextList } from './read.js';
import { isLiveSource, sourceCapabilities } from './sources.js';

export function readPartition(raw, position) {
  const confidence = readText(raw, 'confidence').toLowerCase();
  const byteLength = readOptionalNumber(raw, 'byteLength');
  return {
    id: readOptionalText(raw, 'id') ?? `partition-${position + 1}`,
    status: readOptionalText(raw, 'status') ?? 'candidate',
    filesystem: readOptionalText(raw, 'filesystem') ?? 'Unknown filesystem',
    label: readOptionalText(raw, 'label'),
    byteLength: byteLength > 0 ? byteLength : undefined,
    confidence: ['high', 'medium', 'low'].includes(confidence) ? confidence : 'low',
    description: readOptionalText(raw, 'description') ?? 'Possible partition',
    foundBy: readOptionalText(raw, 'foundBy'),
    undeleteSupported: isRecord(raw) && (raw.undeleteSupported === true || raw.undelete_supported === true),
    undeleteLimitation: readOptionalText(raw, 'undeleteLimitation'),
  };
}

export function readAnalysisReport(raw) {
  const status = readText(raw, 'status').toLowerCase();
  return {
    status: ['completed', 'cancelled', 'failed'].includes(status) ? status : 'failed',
    detectedPartitionTable: readOptionalText(raw, 'detectedPartitionTable'),
    candidates: readList(raw, 'candidates').map(readPartition),
    diagnostics: readTextList(raw, 'diagnostics'),
    captureTruncated: isRecord(raw) && (raw.captureTruncated === true || raw.capture_truncated === true),
  };
}

// ---- what the partitions screen says

/** The candidate the detail shows: the active one, else the first. */
export function activeCandidate(report, activeId) {
  const candidates = report?.candidates ?? [];
  return candidates.find((candidate) => candidate.id === activeId) ?? candidates[0];
}

export function partitionsTitle(count) {
  return `${formatCount(count)} possible ${plural(count, 'partition', 'partitions')} found`;
}

/** What the analysis found and that it read the source without changing it. */
export function layoutSentence(report, source) {
  const { live, systemSource } = sourceCapabilities(source);
  const table = report.detectedPartitionTable;
  // Said as the words sound: "an MBR", "an Xbox", "an Unpartitioned", "a GPT".
  const article = /^(?:MBR|Xbox|[AEIOU])/.test(table ?? '') ? 'an' : 'a';
  const found = table ? `${article} ${table} layout` : 'no stated layout';
  const sentence = `Oskavel found ${found} without changing the ${live ? 'source disk' : 'disk image'}.`;
  return systemSource ? `${sentence} Other apps may still have written to this disk during the scan.` : sentence;
}

// How Oskavel's own lines among the diagnostics begin (a partition it left out, say).
const OWN_NOTE = 'Oskavel: ';

/**
 * The warning over the candidates, or null when the analysis finished cleanly and whole. It says
 * what that means for the list, Oskavel's own notes first; what TestDisk printed goes below the
 * list, closed (`details`).
 */
export function analysisWarning(report) {
  if (report.status === 'completed' && report.diagnostics.length === 0 && !report.captureTruncated) return null;
  const notes = report.diagnostics.filter((line) => line.startsWith(OWN_NOTE)).map((line) => line.slice(OWN_NOTE.length));
  const printed = report.diagnostics.filter((line) => !line.startsWith(OWN_NOTE));
  let title = 'Some results may be incomplete';
  if (report.status === 'cancelled') title = 'The scan was stopped';
  else if (report.status === 'failed') title = 'The scan couldn’t finish';
  let text = 'Only the results confirmed before the scan stopped are shown.';
  if (report.captureTruncated) text = 'Some technical details were cut off, so these results may be incomplete.';
  else if (report.status === 'completed') text = printed.length ? 'TestDisk reported problems while it read this disk, so some partitions may be missing from the list.' : '';
  const lines = printed.length;
  if (lines > 0) text += ` Its ${formatCount(lines)} ${plural(lines, 'line', 'lines')} of output are below the list.`;
  const said = notes.map((note) => note.charAt(0).toUpperCase() + note.slice(1));
  return { title, text: [...said, text.trim()].filter(Boolean).join(' '), details: printed };
}

/** Whether a deep scan of the chosen source can be offered instead, and how the offer reads. */
export function deepScanOffer(engineStatus, source) {
  const caps = sourceCapabilities(source);
  const possible = Boolean(engineStatus?.deepScanReady) && caps.deepAllowed;
  if (!possible) return { possible, text: 'A deep scan is unavailable for this source.' };
  return {
    possible,
    text: caps.consentNeeded
      ? 'A deep scan may still find recognizable files, but encrypted files must be unlocked first.'
      : 'A deep scan may still find recognizable files, but names and folders may be lost.',
  };
}

export const candidateName = (candidate) => candidate.label ?? candidate.filesystem;

export const confidenceText = (candidate) => `${candidate.confidence} confidence`;

/** The facts line of a candidate's card. */
export function candidateLine(candidate) {
  return [candidate.filesystem, formatBytes(candidate.byteLength), candidate.status].join(' · ');
}

// What found a candidate: as its card says it, and as the detail's "Found by" fact.
const FOUND_BY = {
  'partition-list': ['In the partition table', 'Partition table'],
  analysis: ['Found by analysis', 'Analysis'],
  'deep-search': ['Found by deep search', 'Deep search'],
  'file-list': ['Found by file listing', 'File listing'],
  undelete: ['Found by undelete', 'Undelete'],
};

/** Which of the analysis's runs found the candidate, as its card says it; undefined when not said. */
export function foundByText(candidate) {
  if (!candidate.foundBy) return undefined;
  return FOUND_BY[candidate.foundBy]?.[0] ?? `Found by ${candidate.foundBy}`;
}

/**
 * The card lines of all candidates, in order. Cards that would read the same (the table's entry
 * and the search's find of one partition, say) also say what found each, so they can be told apart.
 */
export function candidateLines(candidates) {
  const cards = candidates.map((candidate) => `${candidateName(candidate)}\n${candidateLine(candidate)}`);
  const uses = new Map();
  for (const card of cards) uses.set(card, (uses.get(card) ?? 0) + 1);
  return candidates.map((candidate, at) => {
    const line = candidateLine(candidate);
    const found = foundByText(candidate);
    return uses.get(cards[at]) > 1 && found ? `${line} · ${found}` : line;
  });
}

/** The detail panel of a candidate: its facts and what the page can do with it. */
export function candidateDetail(candidate) {
  let recovery;
  if (candidate.undeleteSupported) {
    recovery = { title: undefined, text: 'Automatic copy-elsewhere undelete is available for this NTFS candidate.' };
  } else if (candidate.undeleteLimitation) {
    recovery = { title: 'Direct recovery is unavailable', text: candidate.undeleteLimitation };
  } else {
    recovery = { title: undefined, text: `Oskavel can recognize ${candidate.filesystem}, but it can’t safely restore its folder structure automatically.` };
  }
  return {
    name: candidateName(candidate),
    description: candidate.description,
    facts: [
      ['Format', candidate.filesystem],
      ['Approximate size', candidate.byteLength ? formatBytes(candidate.byteLength) : 'Unknown'],
      ['Recovery', candidate.undeleteSupported ? 'Available' : 'Deep scan only'],
      ...(candidate.foundBy ? [['Found by', FOUND_BY[candidate.foundBy]?.[1] ?? candidate.foundBy]] : []),
    ],
    confidence: confidenceText(candidate),
    recovery,
  };
}

/** The footer under the candidates: undelete the active one, else offer a deep scan. */
export function partitionFooter(candidate, offer) {
  const supported = Boolean(candidate?.undeleteSupported);
  return {
    name: candidate?.filesystem ?? 'No partition',
    text: supported ? 'Deleted files will be copied to a separate empty folder.' : offer.text,
    action: supported ? 'recover-partition' : 'deep-scan-instead',
    label: supported ? 'Choose recovery folder' : 'Try a deep scan',
    enabled: supported || offer.possible,
  };
}

/** The sentence of the undelete's success screen. */
export function undeleteSavedSentence(source) {
  return `Oskavel saved the copies without changing the source ${isLiveSource(source) ? 'disk' : 'image'}.`;
}
