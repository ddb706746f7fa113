// The browser demonstration: the same operations as the native bridge, answered from samples
// and timers. Used when the page is opened outside the application window.
import { EventHub } from './hub.js';
import { RecoveryBackendError } from '../lib/errors.js';
import { formatCount } from '../lib/format.js';
import { estimateRemaining } from '../lib/progress.js';
import { readAnalysisReport } from '../lib/partitions.js';
import { matchesFilter } from '../lib/results.js';
import { readDeviceList, readVolume } from '../lib/sources.js';
import {
  DEMO_DESTINATION, DEMO_DEVICES, DEMO_FOLDER_SOURCE, DEMO_IMAGE_SOURCE, DEMO_PARTITION, DEMO_RESULTS,
} from './samples.js';

const SCAN_TICK_MS = 260;
const SCAN_TICKS = 30;
const RECOVERY_STEP_MS = 430;
const RECOVERY_SETTLE_MS = 350;
const DEFAULT_SIZE = 64_000_000_000;

const delay = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });
const copy = (value) => structuredClone(value);

export class DemoBackend extends EventHub {
  constructor(now = () => Date.now()) {
    super();
    this.mode = 'demo';
    this.now = now;
    this.scans = new Map();
    this.scanTimer = null;
    this.activeScan = null;
    this.recoveryTimer = null;
    this.filesystemTimer = null;
    this.canceledRecoveryJobs = new Set();
  }

  async initialize() {}

  destroy() {
    clearInterval(this.scanTimer);
    clearInterval(this.recoveryTimer);
    clearTimeout(this.filesystemTimer);
  }

  async engineStatus() {
    return { ready: true, deepScanReady: true, filesystemScanReady: true };
  }

  /** A browser tab has no window of the application to close. */
  async closeWindow() {
    return false;
  }

  async listRecoverySources() {
    await delay(120);
    return readDeviceList(copy(DEMO_DEVICES));
  }

  async chooseSource(kind) {
    await delay(180);
    if (kind === 'disk_image') return { ...DEMO_IMAGE_SOURCE };
    const volume = readVolume(copy(DEMO_DEVICES[0].volumes[0]));
    return { ...DEMO_FOLDER_SOURCE, volume };
  }

  async chooseDestination() {
    await delay(180);
    return { ...DEMO_DESTINATION };
  }

  async startScan(source, options) {
    clearInterval(this.scanTimer);
    const deep = options.scanKind === 'deep';
    const scanId = `scan-${this.now()}`;
    const results = (deep
      ? DEMO_RESULTS.filter((result) => result.origin !== 'officeCheckpoint').map((result) => ({ ...copy(result), origin: 'carved' }))
      : DEMO_RESULTS.filter((result) => result.origin === 'existingFile').map(copy));
    const size = source?.sizeBytes > 0 ? source.sizeBytes : DEFAULT_SIZE;
    const scan = {
      scanId, results, size, startedAt: this.now(), found: 0, tick: 0,
      outputPath: deep ? options.outputPath ?? DEMO_DESTINATION.path : undefined,
    };
    this.scans.set(scanId, scan);
    this.activeScan = scan;
    setTimeout(() => {
      if (this.activeScan !== scan) return;
      this.emit('scan-progress', {
        scanId, phase: 'filesystem', percent: 1, bytesScanned: size / 100, totalBytes: size, found: 0,
        elapsedMs: 0, remainingMs: undefined, entriesScanned: 0, currentPath: '/',
      });
    }, 0);
    this.scanTimer = setInterval(() => this.scanTick(scan), SCAN_TICK_MS);
    return scanId;
  }

  scanTick(scan) {
    scan.tick += 1;
    const percent = Math.min(100, Math.round((scan.tick / SCAN_TICKS) * 100));
    const due = Math.min(scan.results.length, Math.floor((scan.tick / SCAN_TICKS) * (scan.results.length + 2)));
    this.emitResults(scan, due);
    if (scan.tick >= SCAN_TICKS) {
      clearInterval(this.scanTimer);
      this.activeScan = null;
      this.emitResults(scan, scan.results.length);
      this.emit('scan-complete', {
        scanId: scan.scanId, canceled: false, resultCount: scan.found, bytesScanned: scan.size,
        durationMs: this.now() - scan.startedAt, warnings: [], partial: false,
      });
      return;
    }
    let phase = 'validation';
    let currentPath = 'Checking recovered file structures';
    if (percent < 32) {
      phase = 'filesystem';
      currentPath = '/DCIM/104NIKON';
    } else if (percent < 82) {
      phase = 'signatures';
      currentPath = `sector ${formatCount(Math.round((percent / 100) * scan.size / 512))}`;
    }
    const elapsedMs = this.now() - scan.startedAt;
    this.emit('scan-progress', {
      scanId: scan.scanId, phase, percent, bytesScanned: (percent / 100) * scan.size, totalBytes: scan.size,
      found: scan.found, elapsedMs, remainingMs: estimateRemaining(elapsedMs, percent),
      entriesScanned: scan.tick * 823, currentPath,
    });
  }

  emitResults(scan, due) {
    while (scan.found < due) {
      this.emit('scan-result', copy(scan.results[scan.found]));
      scan.found += 1;
    }
  }

  async cancelScan(jobId) {
    const scan = this.activeScan;
    if (!scan || scan.scanId !== jobId) return false;
    clearInterval(this.scanTimer);
    this.activeScan = null;
    scan.results = scan.results.slice(0, scan.found);
    this.emit('scan-complete', {
      scanId: scan.scanId, canceled: true, resultCount: scan.found, bytesScanned: 0,
      durationMs: this.now() - scan.startedAt, warnings: [], partial: false,
    });
    return true;
  }

  async resumeScan() {
    throw new RecoveryBackendError('sourceUnavailable', 'Paused acquisitions can only be resumed in the Oskavel app.');
  }

  async startFilesystemAnalysis(source) {
    clearTimeout(this.filesystemTimer);
    const jobId = `filesystem-${this.now()}`;
    setTimeout(() => this.emit('filesystem-progress', { jobId, phase: 'analysis', message: 'Auto-detecting the partition table and filesystem' }), 0);
    this.filesystemTimer = setTimeout(() => {
      this.filesystemTimer = null;
      this.emit('filesystem-complete', {
        jobId,
        report: readAnalysisReport({
          status: 'completed',
          detectedPartitionTable: 'GPT',
          sectorSize: 512,
          diagnostics: [],
          sourcePath: source?.path ?? source?.label,
          candidates: [copy(DEMO_PARTITION)],
        }),
      });
    }, 900);
    return jobId;
  }

  async startFilesystemUndelete(analysisJobId, candidateId, destination) {
    clearTimeout(this.filesystemTimer);
    const jobId = `filesystem-recovery-${this.now()}`;
    setTimeout(() => this.emit('filesystem-progress', { jobId, phase: 'undelete', message: 'Copying deleted NTFS files into the recovery folder' }), 0);
    this.filesystemTimer = setTimeout(() => {
      this.filesystemTimer = null;
      this.emit('filesystem-recovery-complete', {
        jobId, analysisJobId, destination: destination.path, cancelled: false, warnings: [], error: undefined,
      });
    }, 1100);
    return jobId;
  }

  async cancelFilesystemOperation() {
    if (this.filesystemTimer === null) return false;
    clearTimeout(this.filesystemTimer);
    this.filesystemTimer = null;
    return true;
  }

  matching(jobId, filter) {
    return (this.scans.get(jobId)?.results ?? []).filter((result) => matchesFilter(result, filter ?? {}));
  }

  async resultPage(jobId, filter, cursor = 0, limit = 200) {
    const matching = this.matching(jobId, filter);
    const page = matching.slice(cursor, cursor + limit).map(copy);
    return { results: page, nextCursor: cursor + page.length, hasMore: cursor + page.length < matching.length };
  }

  async resultSummary(jobId, filter) {
    const matching = this.matching(jobId, filter);
    return {
      itemCount: matching.length,
      recoverableCount: matching.filter((result) => result.recoverable).length,
      totalBytes: matching.reduce((sum, result) => sum + result.sizeBytes, 0),
    };
  }

  async resultPreview(jobId, result) {
    const sample = DEMO_RESULTS.find((candidate) => candidate.id === result.id);
    return copy(sample?.preview ?? result.preview);
  }

  async startRecovery(jobId, selection, destination) {
    clearInterval(this.recoveryTimer);
    const recoveryId = `recovery-${this.now()}`;
    this.canceledRecoveryJobs.delete(recoveryId);
    const held = this.scans.get(jobId)?.results ?? [];
    const items = selection.kind === 'allMatching'
      ? this.matching(jobId, selection.filter).filter((result) => !selection.excludedIds.includes(result.id))
      : held.filter((result) => selection.ids.includes(result.id));
    const totalBytes = items.reduce((sum, result) => sum + result.sizeBytes, 0);
    const startedAt = this.now();
    let done = 0;
    let bytes = 0;
    this.recoveryTimer = setInterval(() => {
      bytes += items[done]?.sizeBytes ?? 0;
      done += 1;
      this.emit('recovery-progress', {
        jobId: recoveryId, completed: done, total: items.length, bytesWritten: bytes, totalBytes,
        currentName: items[Math.min(done, items.length - 1)]?.name ?? 'Finishing',
      });
      if (done < items.length) return;
      clearInterval(this.recoveryTimer);
      setTimeout(() => {
        if (this.canceledRecoveryJobs.has(recoveryId)) return;
        this.emit('recovery-complete', {
          jobId: recoveryId, recovered: items.length, skipped: 0, failed: 0, bytesWritten: totalBytes,
          destination: destination.path, durationMs: this.now() - startedAt,
        });
      }, RECOVERY_SETTLE_MS);
    }, RECOVERY_STEP_MS);
    return recoveryId;
  }

  async keepEverything(jobId) {
    const scan = this.scans.get(jobId);
    const results = scan?.results ?? [];
    this.emit('recovery-complete', {
      jobId, recovered: results.length, skipped: 0, failed: 0,
      bytesWritten: results.reduce((sum, result) => sum + result.sizeBytes, 0),
      destination: scan?.outputPath ?? 'Deep scan output', durationMs: 0,
    });
  }

  async cancelRecovery(jobId) {
    this.canceledRecoveryJobs.add(jobId);
    clearInterval(this.recoveryTimer);
    return true;
  }

  async scanHistory() {
    return [];
  }

  async deleteScanJob() {
    return true;
  }

  async registerMacosHelper() {
    return {
      supported: false, packaged: false, status: 'unavailable', requiresApproval: false,
      detail: 'The macOS recovery helper is unavailable in the browser demo.',
    };
  }

  async openMacosLoginItemsSettings() {}
}
