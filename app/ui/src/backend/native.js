// The one object that talks to the window: every native command the screens use, the native
// events turned into internal ones, and every reply read field by field.
import { EventHub } from './hub.js';
import { backendError, normalizeError, RecoveryBackendError } from '../lib/errors.js';
import { lastPathComponent } from '../lib/format.js';
import { readAnalysisReport } from '../lib/partitions.js';
import { completionWarnings, readHistory, readScanCompletion, readScanProgress } from '../lib/progress.js';
import {
  firstNumber, firstText, isRecord, readFlag, readList, readNumber, readOptionalNumber,
  readOptionalText, readRecord, readText, readTextList,
} from '../lib/read.js';
import { readPreviewReply, readResultList } from '../lib/results.js';
import { expectedWork, recoveryCompletion } from '../lib/recovery.js';
import { buildSourceReference, readDeviceList, readVolume } from '../lib/sources.js';

export const NATIVE_EVENTS = [
  'scan-progress', 'scan-complete', 'recovery-progress',
  'filesystem-progress', 'filesystem-complete', 'filesystem-recovery-complete',
];

const FOLDER_UNMATCHED = 'The selected folder could not be matched to an accessible local volume.';
const DESTINATION_UNVERIFIED = 'Oskavel could not verify which physical disk contains that destination. Choose a folder on a different connected disk.';

export const DIALOG_TITLES = {
  folder: 'Choose the folder or removable drive to scan',
  image: 'Choose a disk image',
  workspace: 'Choose a working folder on another drive',
  imageWorkspace: 'Choose a drive for the resumable source image',
  recovery: 'Choose where recovered files should be saved',
};

export const DISK_IMAGE_FILTER = { name: 'Disk images', extensions: ['img', 'dd', 'raw', 'bin', 'iso'] };

function jobIdFromReply(reply) {
  if (typeof reply === 'string') return reply;
  return readText(reply, 'jobId');
}

function hasError(value) {
  return value !== undefined && value !== null && value !== false;
}

/** A native "recovery-progress" payload; `jobId` is the job whose recovery this page started. */
export function readRecoveryProgress(payload, jobId) {
  return {
    jobId: jobId || readText(payload, 'jobId'),
    completed: firstNumber(payload, ['completed', 'recoveredFiles']) ?? 0,
    total: firstNumber(payload, ['total', 'totalFiles']) ?? 0,
    bytesWritten: readNumber(payload, 'bytesWritten'),
    totalBytes: readNumber(payload, 'totalBytes'),
    currentName: firstText(payload, ['displayName', 'currentName', 'message']) ?? 'Recovering files',
  };
}

export class NativeBackend extends EventHub {
  constructor(host, now = () => Date.now()) {
    super();
    this.mode = 'native';
    this.host = host;
    this.now = now;
    this.unlisteners = [];
    this.nativeRecoveryJobId = '';
    this.nativeScanStartedAt = now();
    this.canceledRecoveryJobs = new Set();
    // Native events are translated one after another, so a completion that must first fetch
    // its job summary is still delivered before any event that arrived after it.
    this.eventQueue = Promise.resolve();
  }

  invoke(command, args = {}) {
    return this.host.invoke(command, args);
  }

  async initialize() {
    for (const name of NATIVE_EVENTS) {
      const unlisten = await this.host.listen(name, (payload) => {
        this.eventQueue = this.eventQueue
          .then(() => this.translate(name, payload))
          .catch((error) => queueMicrotask(() => { throw error; }));
      });
      this.unlisteners.push(unlisten);
    }
  }

  destroy() {
    for (const unlisten of this.unlisteners.splice(0)) {
      try {
        if (typeof unlisten === 'function') unlisten();
      } catch {
        // The page is going away; nothing is left to tell.
      }
    }
  }

  async translate(name, payload) {
    switch (name) {
      case 'scan-progress':
        this.emit('scan-progress', readScanProgress(payload, this.now(), this.nativeScanStartedAt));
        return;
      case 'scan-complete':
        await this.completeScan(payload);
        return;
      case 'recovery-progress':
        this.emit('recovery-progress', readRecoveryProgress(payload, this.nativeRecoveryJobId));
        return;
      case 'filesystem-progress':
        this.emit('filesystem-progress', {
          jobId: readText(payload, 'jobId'),
          phase: readOptionalText(payload, 'phase') ?? 'analysis',
          message: readOptionalText(payload, 'message'),
        });
        return;
      case 'filesystem-complete': {
        const jobId = readText(payload, 'jobId');
        const report = readRecord(payload, 'report');
        if (hasError(payload?.error) || !report) {
          this.emit('scan-error', {
            scanId: jobId,
            error: normalizeError(payload?.error, 'filesystem_analysis', 'io', 'Filesystem analysis did not return a report'),
          });
        } else {
          this.emit('filesystem-complete', { jobId, report: readAnalysisReport(report) });
        }
        return;
      }
      case 'filesystem-recovery-complete': {
        const restoredCount = readOptionalNumber(payload, 'restoredCount');
        this.emit('filesystem-recovery-complete', {
          jobId: readText(payload, 'jobId'),
          analysisJobId: readText(payload, 'analysisJobId'),
          destination: readText(payload, 'destination'),
          cancelled: readFlag(payload, 'cancelled'),
          warnings: readTextList(payload, 'warnings'),
          error: hasError(payload?.error)
            ? normalizeError(payload.error, 'filesystem_undelete', 'io', 'Filesystem recovery did not complete')
            : undefined,
          // Only a native side that counted what came back says how many.
          ...(restoredCount === undefined ? {} : { restoredCount }),
        });
        return;
      }
      default:
    }
  }

  async completeScan(payload) {
    const jobId = readText(payload, 'jobId');
    if (hasError(payload?.error)) {
      this.emit('scan-error', { scanId: jobId, error: normalizeError(payload.error, 'scan', 'io', 'The scan could not continue') });
      return;
    }
    let summary = readRecord(payload, 'summary');
    if (!summary) {
      try {
        summary = await this.invoke('get_scan_summary', { jobId });
      } catch (failure) {
        this.emit('error', normalizeError(failure, 'get_scan_summary', 'io', 'The completed scan could not be opened'));
        return;
      }
    }
    this.emit('scan-complete', readScanCompletion(jobId, summary, completionWarnings(payload), this.now()));
  }

  async engineStatus() {
    const reply = await this.invoke('get_app_status', {});
    const engine = readRecord(reply, 'engine');
    const filesystemEngine = readRecord(reply, 'filesystemEngine');
    return {
      ready: true,
      deepScanReady: engine?.available === true,
      filesystemScanReady: filesystemEngine?.available === true,
    };
  }

  async listRecoverySources() {
    try {
      return readDeviceList(await this.invoke('list_recovery_sources', {}));
    } catch (failure) {
      throw backendError(failure, 'inventoryUnavailable', 'Could not list connected storage devices');
    }
  }

  /** Closes the window through the host; false when this host cannot. */
  async closeWindow() {
    if (typeof this.host.window?.close !== 'function') return false;
    await this.host.window.close();
    return true;
  }

  /** The native open dialog; a list answer counts as a cancel. */
  async openDialog(options) {
    const answer = await this.host.dialog.open(options);
    return typeof answer === 'string' && answer !== '' ? answer : null;
  }

  /**
   * The volume behind a folder. A folder work will write into is also tried for writing when
   * `writeCheck` is given; its `sourceDiskId` keeps the trial off the source's disk.
   */
  async resolveFolder(path, writeCheck = null) {
    const request = { sourcePath: path };
    if (writeCheck) {
      request.checkWritable = true;
      if (writeCheck.sourceDiskId) request.sourceDiskId = writeCheck.sourceDiskId;
    }
    return this.invoke('resolve_source_volume', { request });
  }

  async chooseSource(kind) {
    if (kind === 'disk_image') {
      const path = await this.openDialog({ directory: false, multiple: false, title: DIALOG_TITLES.image, filters: [DISK_IMAGE_FILTER] });
      return path ? { kind: 'disk_image', label: lastPathComponent(path), path } : null;
    }
    const path = await this.openDialog({ directory: true, multiple: false, title: DIALOG_TITLES.folder });
    if (!path) return null;
    try {
      const reply = await this.resolveFolder(path);
      const volume = readVolume(readRecord(reply, 'volume'));
      if (!volume) throw new RecoveryBackendError('sourceUnavailable', FOLDER_UNMATCHED);
      return {
        kind: 'folder',
        label: lastPathComponent(path),
        path: readOptionalText(reply, 'selectedPath') ?? path,
        sizeBytes: volume.capacityBytes,
        volume,
      };
    } catch (failure) {
      throw backendError(failure, 'sourceUnavailable', FOLDER_UNMATCHED);
    }
  }

  /** A folder for work to write into; `purpose` is "recovery", "workspace" or "image". */
  async chooseDestination(purpose = 'recovery', requireVerified = false, writeCheck = {}) {
    const title = { workspace: DIALOG_TITLES.workspace, image: DIALOG_TITLES.imageWorkspace }[purpose] ?? DIALOG_TITLES.recovery;
    const path = await this.openDialog({ directory: true, multiple: false, title });
    if (!path) return null;
    const label = lastPathComponent(path);
    let reply;
    try {
      reply = await this.resolveFolder(path, writeCheck);
    } catch (failure) {
      if (requireVerified) throw backendError(failure, 'destinationUnverified', DESTINATION_UNVERIFIED);
      return { label, path };
    }
    const rawVolume = readRecord(reply, 'volume');
    const volume = readVolume(rawVolume);
    // Only a disk the native side named counts: a volume's own id standing in for its disk would
    // make an unknown disk look like a different one from the source.
    const physicalDeviceId = volume ? readOptionalText(rawVolume, 'physicalDeviceId') : undefined;
    if (requireVerified && !physicalDeviceId) {
      throw new RecoveryBackendError('destinationUnverified', DESTINATION_UNVERIFIED);
    }
    const folder = {
      label,
      path: readOptionalText(reply, 'selectedPath') ?? path,
      freeBytes: firstNumber(reply, ['availableBytes']),
      volumeId: volume?.id,
      physicalDeviceId,
    };
    // Why no file can be saved in the folder; the native side tried one there.
    const writeRefusal = readOptionalText(reply, 'writeRefusal');
    if (writeRefusal) folder.writeRefusal = writeRefusal;
    return folder;
  }

  async startScan(source, options) {
    this.nativeScanStartedAt = this.now();
    const request = { source: buildSourceReference(source), scanKind: options.scanKind };
    if (options.outputPath) request.outputPath = options.outputPath;
    if (options.imageWorkspacePath) request.imageWorkspacePath = options.imageWorkspacePath;
    request.acknowledgeSystemVolumeRisk = options.acknowledgeSystemVolumeRisk === true;
    request.acknowledgeUnknownEncryptionWholeMediaCarve = options.acknowledgeUnknownEncryptionWholeMediaCarve === true;
    return jobIdFromReply(await this.invoke('start_scan', { request }));
  }

  async startFilesystemAnalysis(source, thorough, workspacePath, acknowledgeSystemVolumeRisk) {
    this.nativeScanStartedAt = this.now();
    const request = { source: buildSourceReference(source) };
    if (workspacePath) request.workspacePath = workspacePath;
    request.acknowledgeSystemVolumeRisk = acknowledgeSystemVolumeRisk === true;
    request.thorough = thorough === true;
    const reply = await this.invoke('start_filesystem_analysis', { request });
    return typeof reply === 'string' ? reply : '';
  }

  async resumeScan(jobId) {
    this.nativeScanStartedAt = this.now();
    return jobIdFromReply(await this.invoke('resume_scan', { jobId }));
  }

  async cancelScan(jobId) {
    return (await this.invoke('cancel_scan', { jobId })) === true;
  }

  async cancelFilesystemOperation(jobId) {
    return (await this.invoke('cancel_filesystem_operation', { jobId })) === true;
  }

  async scanHistory() {
    return readHistory(await this.invoke('list_scan_jobs', { limit: 20 }));
  }

  async deleteScanJob(jobId) {
    await this.invoke('delete_scan_job', { jobId });
  }

  async resultPage(jobId, filter, cursor, limit = 200) {
    const reply = await this.invoke('list_scan_results', { request: { jobId, filter, cursor, limit } });
    return {
      results: readResultList(readList(reply, 'results')),
      nextCursor: readOptionalNumber(reply, 'nextCursor') ?? cursor,
      hasMore: readFlag(reply, 'hasMore'),
    };
  }

  async resultSummary(jobId, filter) {
    const reply = await this.invoke('summarize_scan_results', { request: { jobId, filter } });
    return {
      itemCount: readNumber(reply, 'itemCount'),
      recoverableCount: readNumber(reply, 'recoverableCount'),
      totalBytes: readNumber(reply, 'totalBytes'),
    };
  }

  async resultPreview(jobId, result) {
    return readPreviewReply(await this.invoke('preview_recovery_file', { jobId, itemId: result.id }), result);
  }

  /** Starts a recovery in the background; its end arrives as "recovery-complete" or "error". */
  async startRecovery(jobId, selection, destination) {
    this.canceledRecoveryJobs.delete(jobId);
    this.nativeRecoveryJobId = jobId;
    const summary = selection.kind === 'allMatching' ? await this.resultSummary(jobId, selection.filter) : null;
    const { files: expectedFiles, bytes: expectedBytes } = expectedWork(selection, summary);
    this.emit('recovery-progress', {
      jobId, completed: 0, total: expectedFiles, bytesWritten: 0, totalBytes: expectedBytes, currentName: 'Preparing recovery',
    });
    const startedAt = this.now();
    this.invoke('recover_selected', { request: { jobId, selection, destinationPath: destination.path } }).then(
      (reply) => {
        if (readFlag(reply, 'cancelled') || this.canceledRecoveryJobs.has(jobId)) return;
        this.emit('recovery-complete', recoveryCompletion(reply, {
          jobId, expectedFiles, expectedBytes, destinationPath: destination.path, durationMs: Math.max(0, this.now() - startedAt),
        }));
      },
      (failure) => this.emit('error', normalizeError(failure, 'recover_selected', 'io', 'Recovery could not continue')),
    );
    return jobId;
  }

  async keepEverything(jobId) {
    const reply = await this.invoke('keep_everything', { jobId });
    this.emit('recovery-complete', {
      jobId: readOptionalText(reply, 'jobId') ?? jobId,
      recovered: readNumber(reply, 'recoveredCount'),
      skipped: 0,
      failed: 0,
      bytesWritten: readNumber(reply, 'totalBytes'),
      destination: readText(reply, 'destinationPath'),
      durationMs: 0,
    });
  }

  async cancelRecovery(jobId) {
    const reply = await this.invoke('cancel_recovery', { jobId });
    const cancelled = typeof reply === 'boolean' ? reply : isRecord(reply) && reply.cancelled === true;
    if (cancelled) this.canceledRecoveryJobs.add(jobId);
    return cancelled;
  }

  async startFilesystemUndelete(analysisJobId, candidateId, destination, acknowledgeSystemVolumeRisk, workspacePath) {
    const request = { analysisJobId, candidateId, destinationPath: destination.path };
    if (workspacePath) request.workspacePath = workspacePath;
    request.acknowledgeSystemVolumeRisk = acknowledgeSystemVolumeRisk === true;
    const reply = await this.invoke('start_filesystem_undelete', { request });
    return typeof reply === 'string' ? reply : '';
  }

  async registerMacosHelper() {
    const reply = await this.invoke('register_macos_helper', {});
    return {
      supported: readFlag(reply, 'supported'),
      packaged: readFlag(reply, 'packaged'),
      status: readOptionalText(reply, 'status') ?? 'unavailable',
      requiresApproval: readFlag(reply, 'requiresApproval'),
      detail: readOptionalText(reply, 'detail') ?? 'The macOS recovery helper status is unavailable.',
    };
  }

  async openMacosLoginItemsSettings() {
    await this.invoke('open_macos_login_items_settings', {});
  }
}
