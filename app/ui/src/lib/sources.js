// Devices, volumes and the chosen source: how records are read, ordered and grouped, what each
// source allows, and the reference the start commands carry.
import {
  isRecord, readFlag, readList, readOptionalNumber, readOptionalText, readText, readTextList,
  readTriState,
} from './read.js';
import { RecoveryBackendError } from './errors.js';

const AVAILABILITIES = new Set([
  'ready', 'noAccessibleVolume', 'locked', 'unsupportedComposite', 'offline', 'noMedia',
  'unreadable', 'unsupported',
]);

const DEVICE_FLAGS = [
  'removable', 'readOnly', 'failingMedia', 'acquisitionSupported', 'containsEncryptedVolume',
  'encryptionInventoryComplete', 'unknownEncryptionCarveEligible', 'analysisSupported',
  'wholeDeviceCarveSupported', 'requiresElevation',
];

const VOLUME_FLAGS = [
  'removable', 'systemVolume', 'failingMedia', 'acquisitionSupported', 'rawScanSupported',
  'deletedSpaceScanSupported', 'requiresElevation',
];

function positiveNumber(record, keys) {
  for (const key of keys) {
    const value = readOptionalNumber(record, key);
    if (value !== undefined && value > 0) return value;
  }
  return undefined;
}

function readFlags(record, names) {
  return Object.fromEntries(names.map((name) => [name, readFlag(record, name)]));
}

function readTrimRisk(record) {
  const value = isRecord(record) ? (record.trimRisk ?? record.trim_risk) : undefined;
  if (value === 'likely' || value === 'unlikely' || value === 'unknown') return value;
  if (value === true) return 'likely';
  if (value === false) return 'unlikely';
  return 'unknown';
}

/** A volume record, or null when it lacks an id or a selection token. */
export function readVolume(raw, enclosingDeviceId) {
  const id = readOptionalText(raw, 'id');
  const selectionToken = readOptionalText(raw, 'selectionToken');
  if (!id || !selectionToken) return null;
  const mountPoint = readOptionalText(raw, 'mountPoint');
  const mountPoints = readTextList(raw, 'mountPoints');
  if (mountPoint && !mountPoints.includes(mountPoint)) mountPoints.unshift(mountPoint);
  return {
    id,
    selectionToken,
    mountPoint,
    mountPoints,
    physicalDeviceId: readOptionalText(raw, 'physicalDeviceId') ?? enclosingDeviceId ?? id,
    label: readOptionalText(raw, 'label') ?? mountPoint ?? 'Unnamed volume',
    filesystem: readOptionalText(raw, 'filesystem') ?? 'Unknown format',
    capacityBytes: positiveNumber(raw, ['capacityBytes']),
    encrypted: readTriState(raw, 'encrypted'),
    ...readFlags(raw, VOLUME_FLAGS),
    permissionDetail: readOptionalText(raw, 'permissionDetail'),
    trimRisk: readTrimRisk(raw),
  };
}

/** A physical-device record, or null when it lacks an id or a selection token. */
export function readDevice(raw) {
  const id = readOptionalText(raw, 'id');
  const selectionToken = readOptionalText(raw, 'selectionToken');
  if (!id || !selectionToken) return null;
  const availability = readOptionalText(raw, 'availability') ?? readOptionalText(raw, 'availabilityStatus');
  const systemDisk = readTriState(raw, 'systemDisk') ?? readTriState(raw, 'system') ?? false;
  return {
    id,
    selectionToken,
    label: readOptionalText(raw, 'label') ?? readOptionalText(raw, 'model') ?? 'Unnamed physical disk',
    capacityBytes: positiveNumber(raw, ['capacityBytes']),
    availability: AVAILABILITIES.has(availability) ? availability : 'unknown',
    availabilityDetail: readOptionalText(raw, 'availabilityDetail'),
    encryptionDetail: readOptionalText(raw, 'encryptionDetail'),
    permissionDetail: readOptionalText(raw, 'permissionDetail'),
    connection: readOptionalText(raw, 'connection'),
    model: readOptionalText(raw, 'model'),
    internal: readTriState(raw, 'internal'),
    solidState: readTriState(raw, 'solidState'),
    systemDisk,
    ...readFlags(raw, DEVICE_FLAGS),
    volumes: readList(raw, 'volumes').map((volume) => readVolume(volume, id)).filter(Boolean),
  };
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

function deviceRank(device) {
  if (device.removable) return 0;
  if (device.systemDisk) return 2;
  return device.internal === true ? 1 : 0;
}

export function sortDevices(devices) {
  return [...devices].sort((a, b) => deviceRank(a) - deviceRank(b) || collator.compare(a.label, b.label));
}

/** Reads a device listing reply; anything but a list counts as empty. */
export function readDeviceList(reply) {
  return sortDevices((Array.isArray(reply) ? reply : []).map(readDevice).filter(Boolean));
}

export function groupDevices(devices) {
  const groups = [
    { title: 'Removable and external', devices: devices.filter((d) => !d.systemDisk && (d.removable || d.internal !== true)) },
    { title: 'Internal storage', devices: devices.filter((d) => !d.systemDisk && !d.removable && d.internal === true) },
    { title: 'System disk', devices: devices.filter((d) => d.systemDisk) },
  ];
  return groups.filter((group) => group.devices.length > 0);
}

export function isDeviceSelectable(device) {
  if (device.failingMedia && device.acquisitionSupported) return true;
  const usable = ['ready', 'noAccessibleVolume', 'unknown'].includes(device.availability);
  const work = device.acquisitionSupported || device.analysisSupported
    || device.wholeDeviceCarveSupported || device.unknownEncryptionCarveEligible;
  return usable && work;
}

export function isVolumeChoosable(volume) {
  return typeof volume.mountPoint === 'string' && volume.mountPoint.trim() !== '';
}

const AVAILABILITY_VIEWS = {
  ready: ['Ready', null, 'ready'],
  noAccessibleVolume: ['No accessible volume', 'No mounted partition is visible. Filesystem analysis can still inspect the physical disk.', 'attention'],
  locked: ['Locked', 'Unlock this disk with the operating system, then refresh the list.', 'blocked'],
  unsupportedComposite: ['Composite storage is not supported', 'Use the assembled RAID or storage volume instead of an individual member disk.', 'blocked'],
  offline: ['Offline', 'Bring this disk online in the operating system, then refresh.', 'blocked'],
  noMedia: ['No media', 'Insert a card or reconnect the storage media, then refresh.', 'blocked'],
  unreadable: ['Unreadable', 'The operating system detected the disk but could not open it safely for reading.', 'blocked'],
  unsupported: ['Unsupported', 'Oskavel can’t scan this device.', 'blocked'],
};

/** Label, detail and tone of a device card. */
export function availabilityView(device) {
  let label;
  let detail;
  let tone;
  if (device.availability === 'unknown') {
    [label, detail, tone] = isDeviceSelectable(device)
      ? ['Limited information', 'Oskavel can attempt a read-only analysis, but some device details are unavailable.', 'attention']
      : ['Status unknown', 'Refresh the list or use a disk image before continuing.', 'blocked'];
  } else {
    [label, detail, tone] = AVAILABILITY_VIEWS[device.availability];
    if (device.availability === 'ready' && device.volumes.length === 0) {
      detail = 'No volume is visible, but Oskavel can still check the full disk.';
    }
  }
  const own = device.availabilityDetail?.trim();
  return { label, detail: own || detail || undefined, tone };
}

export function isLiveSource(source) {
  return Boolean(source) && ['folder', 'logical_volume', 'physical_device'].includes(source.kind);
}

/** The physical disk behind the chosen source, when it is known. */
export function sourcePhysicalId(source) {
  return source?.physicalDevice?.id ?? source?.volume?.physicalDeviceId;
}

/** What the chosen source allows. */
export function sourceCapabilities(source) {
  const device = source?.physicalDevice;
  const volume = source?.volume;
  const kind = source?.kind;
  const volumeImaging = Boolean(volume?.acquisitionSupported);
  const physical = kind === 'physical_device';
  const onVolume = kind === 'folder' || kind === 'logical_volume';
  const selectable = physical && device ? isDeviceSelectable(device) : false;

  let filesystemAllowed = false;
  let deepAllowed = false;
  if (physical && device) {
    filesystemAllowed = selectable && device.analysisSupported;
    deepAllowed = selectable && device.acquisitionSupported && !device.systemDisk
      && ((device.wholeDeviceCarveSupported && device.encryptionInventoryComplete && !device.containsEncryptedVolume)
        || device.unknownEncryptionCarveEligible);
  } else if (onVolume) {
    filesystemAllowed = device ? device.analysisSupported : volumeImaging;
    deepAllowed = volumeImaging;
  } else if (kind === 'disk_image') {
    filesystemAllowed = true;
    deepAllowed = true;
  }
  return {
    live: isLiveSource(source),
    systemSource: Boolean(device?.systemDisk || volume?.systemVolume),
    volumeImaging,
    filesystemAllowed,
    deepAllowed,
    consentNeeded: Boolean(physical && device?.unknownEncryptionCarveEligible && !device.encryptionInventoryComplete),
  };
}

/** The note about the linked disk's encryption, or undefined. */
export function encryptionNote(device) {
  if (!device) return undefined;
  if (!device.encryptionInventoryComplete) {
    return device.encryptionDetail ?? (device.unknownEncryptionCarveEligible
      ? 'Oskavel can’t confirm whether this disk is encrypted. You can look for lost partitions or, with your approval, try a full deep scan.'
      : 'Oskavel can’t confirm whether this disk is encrypted, so a full deep scan is unavailable.');
  }
  if (device.containsEncryptedVolume) {
    return device.encryptionDetail ?? 'This disk contains encrypted data. Unlock its volume before scanning for files.';
  }
  return undefined;
}

/**
 * Whether the start button may be used. `state` is the view state (source, scan kind,
 * acknowledgements, staleness, engine status).
 */
export function startAllowed(state) {
  const { source, scanKind, engineStatus } = state;
  if (!engineStatus?.ready || !source || state.sourceStale) return false;
  if (source.kind === 'physical_device' && scanKind === 'quick') return false;
  const caps = sourceCapabilities(source);
  if (scanKind === 'deep' && (!caps.deepAllowed || (caps.consentNeeded && !state.acknowledgeUnknownEncryptionWholeMediaCarve))) {
    return false;
  }
  if (scanKind === 'filesystem' && !caps.filesystemAllowed) return false;
  if (caps.live && caps.systemSource && scanKind !== 'quick') {
    if (scanKind === 'deep') return false;
    if (scanKind === 'filesystem' && !state.acknowledgeSystemVolumeRisk) return false;
  }
  if (scanKind === 'deep') return Boolean(engineStatus.deepScanReady);
  if (scanKind === 'filesystem') return Boolean(engineStatus.filesystemScanReady);
  return true;
}

function required(value, message) {
  if (typeof value !== 'string' || value === '') throw new RecoveryBackendError('unknown', message);
  return value;
}

/** The source reference that start commands carry. Throws when a key value is missing. */
export function buildSourceReference(source) {
  switch (source?.kind) {
    case 'folder': {
      const reference = { kind: 'folder', path: required(source.path, 'The selected folder path is missing') };
      if (source.volume?.id) reference.expectedVolumeId = source.volume.id;
      if (source.volume?.selectionToken) reference.expectedSelectionToken = source.volume.selectionToken;
      return reference;
    }
    case 'logical_volume': {
      const message = 'The selected logical volume identifier is missing';
      return {
        kind: 'logicalVolume',
        volumeId: required(source.volume?.id, message),
        selectionToken: required(source.volume?.selectionToken, message),
      };
    }
    case 'physical_device': {
      const message = 'The selected physical-device identifier is missing';
      return {
        kind: 'physicalDevice',
        deviceId: required(source.physicalDevice?.id, message),
        selectionToken: required(source.physicalDevice?.selectionToken, message),
      };
    }
    case 'disk_image':
      return { kind: 'diskImage', path: required(source.path, 'The selected disk-image path is missing') };
    default:
      throw new RecoveryBackendError('unknown', 'No source is selected');
  }
}

/**
 * Checks a live chosen source against a fresh device list. Returns the (possibly updated) source
 * and whether it is stale or replaced by another attachment.
 */
export function revalidateSource(source, devices) {
  const physicalId = sourcePhysicalId(source);
  const listed = physicalId ? devices.find((device) => device.id === physicalId) : undefined;
  if (!listed) return { source, stale: true, replaced: false };
  const chosenDeviceToken = source.physicalDevice?.selectionToken;
  if (chosenDeviceToken && listed.selectionToken !== chosenDeviceToken) {
    return { source, stale: true, replaced: true };
  }
  if (source.kind === 'physical_device') {
    return {
      source: { ...source, label: listed.label, sizeBytes: listed.capacityBytes, physicalDevice: listed },
      stale: !isDeviceSelectable(listed),
      replaced: false,
    };
  }
  const volume = listed.volumes.find((candidate) => candidate.id === source.volume?.id);
  if (!volume) return { source, stale: true, replaced: false };
  if (volume.selectionToken !== source.volume.selectionToken) return { source, stale: true, replaced: true };
  const updated = { ...source, volume, physicalDevice: listed, sizeBytes: volume.capacityBytes };
  if (source.kind === 'logical_volume') {
    updated.label = volume.label;
    updated.path = volume.mountPoint;
  }
  return { source: updated, stale: !isVolumeChoosable(volume), replaced: false };
}

/** The scan kind a newly chosen source starts with. */
export function defaultScanKind(source) {
  const device = source.physicalDevice;
  switch (source.kind) {
    case 'physical_device':
      if (device.failingMedia && device.acquisitionSupported) return 'deep';
      return device.analysisSupported ? 'filesystem' : 'deep';
    case 'logical_volume':
      if (source.volume.acquisitionSupported) return 'deep';
      return device?.analysisSupported ? 'filesystem' : 'quick';
    case 'disk_image':
      return 'filesystem';
    default:
      return source.volume?.rawScanSupported || source.volume?.removable ? 'deep' : 'quick';
  }
}

/** The scan options the source screen offers for the chosen source. */
export function scanOptions(source) {
  if (!source) return [];
  const caps = sourceCapabilities(source);
  const device = source.physicalDevice;
  const volume = source.volume;
  const note = encryptionNote(device);
  if (source.kind === 'disk_image') {
    return [
      { value: 'filesystem', title: 'Recover names and folders', text: 'Looks for deleted directory information and may keep the original organization.', disabled: !caps.filesystemAllowed },
      { value: 'deep', title: 'Deep scan', text: 'Searches the whole image for recognizable files. Names and folders may be lost.', disabled: !caps.deepAllowed },
    ];
  }
  if (source.kind === 'physical_device') {
    const deepText = caps.deepAllowed
      ? 'First makes a resumable copy, then searches every readable area without running recovery engines as administrator.'
      : note ?? device?.permissionDetail ?? 'A full deep scan is unavailable for this disk.';
    return [
      {
        value: 'filesystem',
        title: 'Find lost partitions',
        recommended: true,
        text: `${device?.requiresElevation ? 'Administrator approval is required. ' : ''}Looks for missing drive sections without changing the disk.${note ? ' Encrypted files must be unlocked first.' : ''}`,
        disabled: !caps.filesystemAllowed,
      },
      { value: 'deep', title: 'Create an image and deep scan the disk', text: `${deepText} Original names and folders may be lost.`, disabled: !caps.deepAllowed },
    ];
  }
  const elevation = volume?.requiresElevation ? 'Administrator approval is required. ' : '';
  const deepLead = caps.volumeImaging ? elevation : `${volume?.permissionDetail ?? 'A deep scan is unavailable for this drive.'} `;
  const deepScope = volume?.deletedSpaceScanSupported
    ? 'Searches deleted space for recognizable files.'
    : 'Searches the full drive, including files that still exist.';
  const filesystemLead = caps.filesystemAllowed ? elevation : `${volume?.permissionDetail ?? 'This scan is unavailable for this drive.'} `;
  const options = [
    { value: 'deep', title: 'Deep scan for deleted files', recommended: true, text: `${deepLead}${deepScope} Names and folders may be lost.`, disabled: !caps.deepAllowed },
    {
      value: 'filesystem',
      title: 'Find lost names and folders',
      text: `${filesystemLead}Looks for deleted directory information and missing partitions.${note ? ' Unlock encrypted files first.' : ' Results depend on the drive format.'}`,
      disabled: !caps.filesystemAllowed,
    },
  ];
  if (source.path) {
    options.push({ value: 'quick', title: 'Review files still present', text: 'Lists files the computer can already see in the selected folder. This does not look for deleted files.', disabled: false });
  }
  return options;
}

/** The notes under the scan options, in order; each {title?, text}. */
export function sourceNotes(state) {
  const { source, scanKind, engineStatus } = state;
  if (!source) return [];
  const caps = sourceCapabilities(source);
  const device = source.physicalDevice;
  const volume = source.volume;
  const note = encryptionNote(device);
  const permission = device?.permissionDetail ?? volume?.permissionDetail;
  const notes = [];
  if (scanKind === 'deep' && (!engineStatus?.deepScanReady || !caps.deepAllowed || caps.consentNeeded)) {
    let text;
    if (!engineStatus?.deepScanReady) text = 'Deep scan isn’t available in this installation.';
    else if (caps.deepAllowed) text = 'Oskavel will scan the full disk. Encrypted data cannot be recovered without unlocking it first.';
    else text = note ?? permission ?? 'This source can’t be deep-scanned. Try another source or open a disk image.';
    notes.push({ text });
  }
  if (scanKind === 'filesystem' && (!engineStatus?.filesystemScanReady || !caps.filesystemAllowed || note)) {
    let text;
    if (!engineStatus?.filesystemScanReady) text = 'This scan isn’t available in this installation. Try a deep scan instead.';
    else if (caps.filesystemAllowed) text = 'Encrypted files must be unlocked before their contents can be recovered.';
    else text = permission ?? 'This scan is unavailable for this source.';
    notes.push({ text });
  }
  if (caps.live && !caps.systemSource && scanKind !== 'quick') {
    notes.push({ text: 'Close files and apps using this disk first. Oskavel may briefly disconnect the source while creating its resumable image, then reconnect it before scanning the image.' });
  }
  if (caps.live && scanKind !== 'quick' && (device?.requiresElevation || volume?.requiresElevation)) {
    notes.push({ text: 'Oskavel will request administrator approval when you start. Only the recovery worker receives that access, and it accepts only the selected read-only recovery operation.' });
  }
  if (device?.solidState === true || volume?.trimRisk === 'likely') {
    notes.push({
      title: 'Older SSD deletions may already be gone',
      text: 'SSDs quietly clear deleted space in the background. If that has happened, no recovery app can bring those bytes back.',
    });
  }
  return notes;
}

export function startButtonLabel(scanKind, busy) {
  if (busy) return 'Starting…';
  if (scanKind === 'filesystem') return 'Look for lost partitions';
  return scanKind === 'deep' ? 'Start deep scan' : 'Review files still present';
}

export function startHint(state) {
  if (state.sourceStale) {
    return state.sourceReplaced
      ? 'Select the newly detected attachment before continuing.'
      : 'Reconnect the selected disk and refresh before continuing.';
  }
  if (state.scanKind === 'quick' && state.source?.kind === 'folder') return 'This only reviews files that are still visible.';
  if (sourceCapabilities(state.source).systemSource) return 'Other apps may still change this disk while Oskavel scans it.';
  return 'Your source stays unchanged.';
}

/** "physical disk", "drive", "disk image" or "source", as the scan screen words it. */
export function sourceWord(source) {
  switch (source?.kind) {
    case 'physical_device': return 'physical disk';
    case 'folder':
    case 'logical_volume': return 'drive';
    case 'disk_image': return 'disk image';
    default: return 'source';
  }
}

