// Native records in the shapes the window's commands and events send them.
export const GB = 1_000_000_000;

export const APP_STATUS = {
  version: '0.1.0',
  platform: 'macos',
  engine: { available: true, name: 'PhotoRec', path: '/opt/photorec', detail: 'External recovery engine is ready' },
  filesystemEngine: { available: true, name: 'TestDisk', path: '/opt/testdisk', detail: 'Read-only partition and filesystem analysis is ready' },
  privacy: 'All scanning and recovery runs locally on this computer',
};

export function volume(overrides = {}) {
  return {
    id: 'macos:volume:11111111111111111111111111111111',
    physicalDeviceId: 'macos:device:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',
    selectionToken: 'a'.repeat(64),
    label: 'CARD',
    mountPoint: '/Volumes/CARD',
    mountPoints: ['/Volumes/CARD'],
    filesystem: 'ExFAT',
    capacityBytes: 32 * GB,
    removable: false,
    internal: false,
    solidState: false,
    systemVolume: false,
    readOnly: false,
    encrypted: false,
    failingMedia: false,
    acquisitionSupported: true,
    rawScanSupported: false,
    deletedSpaceScanSupported: true,
    canReadRawDevice: true,
    requiresElevation: false,
    permissionDetail: '',
    trimRisk: 'unlikely',
    scanScopeDescription: '',
    safetyDetail: '',
    ...overrides,
  };
}

export function device(overrides = {}) {
  return {
    id: 'macos:device:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',
    selectionToken: 'd'.repeat(64),
    label: 'External SSD',
    model: null,
    capacityBytes: 64 * GB,
    removable: false,
    internal: false,
    solidState: null,
    systemDisk: false,
    readOnly: false,
    containsEncryptedVolume: false,
    encryptionInventoryComplete: true,
    encryptionDetail: null,
    failingMedia: false,
    acquisitionSupported: true,
    unknownEncryptionCarveEligible: false,
    connection: null,
    availability: 'ready',
    availabilityDetail: null,
    analysisSupported: true,
    wholeDeviceCarveSupported: true,
    canReadRawDevice: true,
    requiresElevation: false,
    permissionDetail: null,
    mountPoints: ['/Volumes/CARD'],
    volumes: [volume()],
    ...overrides,
  };
}

/** The reply of resolve_source_volume for a folder on a given volume. */
export function resolved(selectedPath, volumeOverrides = {}, availableBytes = 500 * GB) {
  return { selectedPath, folderHint: selectedPath, pathFilterAvailable: false, availableBytes, volume: volume(volumeOverrides) };
}

export function jobSummary(overrides = {}) {
  return {
    id: 'scan-0000000000001-00000001-00000001',
    sourcePath: '/Volumes/CARD/DCIM',
    sourceKind: 'folder',
    status: 'ready',
    createdAtMs: 1_750_000_000_000,
    updatedAtMs: 1_750_000_060_000,
    finishedAtMs: 1_750_000_060_000,
    scannedEntries: 40,
    bytesExamined: 9_000_000,
    warningCount: 0,
    itemCount: 3,
    recoverableCount: 3,
    totalBytes: 9_000_000,
    errorMessage: null,
    workingOutputPath: null,
    finalOutputPath: null,
    acquisitionStatus: null,
    acquisitionRecoveredBytes: null,
    acquisitionUnreadableBytes: null,
    acquisitionPendingBytes: null,
    acquisitionPass: null,
    acquisitionResumeAvailable: false,
    stopReason: null,
    ...overrides,
  };
}

export function progress(jobId, overrides = {}) {
  return {
    jobId,
    progress: {
      phase: 'Walking the folder tree',
      scannedEntries: 128,
      discoveredItems: 2,
      currentPath: '/Volumes/CARD/DCIM/100CANON',
      fraction: null,
      processedBytes: 0,
      totalBytes: null,
      estimatedRemainingMs: null,
      ...overrides,
    },
  };
}

export function completion(jobId, summaryOverrides = {}, warnings = []) {
  return { jobId, summary: jobSummary({ id: jobId, ...summaryOverrides }), warnings, error: null };
}

export const ok = (value) => ({ ok: value });
export const fail = (value) => ({ error: value });
