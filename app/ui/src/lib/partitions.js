// Reading a filesystem analysis report into what the partitions screen shows.
import { isRecord, readList, readOptionalNumber, readOptionalText, readText, readTextList } from './read.js';

export function readPartition(raw, position) {
  const confidence = readText(raw, 'confidence').toLowerCase();
  const byteLength = readOptionalNumber(raw, 'byteLength');
  return {
    id: readOptionalText(raw, 'id') ?? `partition-${position + 1}`,
    status: readOptionalText(raw, 'status') ?? 'candidate',
    filesystem: readOptionalText(raw, 'filesystem') ?? 'Unknown filesystem',
    label: readOptionalText(raw, 'label'),
    byteLength: byteLength ? byteLength : undefined,
    confidence: ['high', 'medium', 'low'].includes(confidence) ? confidence : 'low',
    description: readOptionalText(raw, 'description') ?? 'Possible partition',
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
