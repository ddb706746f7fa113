import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  availabilityView, buildSourceReference, defaultScanKind, groupDevices, isDeviceSelectable,
  readDevice, readDeviceList, revalidateSource, scanOptions, sourceNotes, startAllowed,
} from '../../../app/ui/src/lib/sources.js';

function rawDevice(overrides = {}) {
  return {
    id: 'macos:device:aa', selectionToken: 'tok-a', label: 'Card', capacityBytes: 64e9, removable: true,
    availability: 'ready', acquisitionSupported: true, analysisSupported: true, wholeDeviceCarveSupported: true,
    encryptionInventoryComplete: true, volumes: [], ...overrides,
  };
}

function rawVolume(overrides = {}) {
  return { id: 'macos:volume:v1', selectionToken: 'vtok-1', label: 'CARD', mountPoint: '/Volumes/CARD', capacityBytes: 32e9, acquisitionSupported: true, ...overrides };
}

test('device records: required keys, defaults and the snake_case twins', () => {
  assert.equal(readDevice(rawDevice({ selectionToken: undefined })), null);
  assert.equal(readDevice(rawDevice({ id: '' })), null);
  assert.equal(readDevice('not a record'), null);

  const cases = [
    ['label falls back to the model', { label: '', model: 'USB Reader' }, { label: 'USB Reader' }],
    ['then to a fixed text', { label: undefined }, { label: 'Unnamed physical disk' }],
    ['an unknown availability', { availability: 'busy' }, { availability: 'unknown' }],
    ['availability_status', { availability: undefined, availability_status: 'locked' }, { availability: 'locked' }],
    ['capacity as text is not a number', { capacityBytes: '64000000000' }, { capacityBytes: undefined }],
    ['capacity_bytes', { capacityBytes: undefined, capacity_bytes: 12 }, { capacityBytes: 12 }],
    ['zero capacity is unknown', { capacityBytes: 0 }, { capacityBytes: undefined }],
    ['system disk from "system"', { system: true }, { systemDisk: true }],
    ['system_disk before "system"', { system_disk: false, system: true }, { systemDisk: false }],
    ['internal stays unknown', { internal: 'yes' }, { internal: undefined }],
    ['flags only from booleans', { failingMedia: 'true', read_only: true }, { failingMedia: false, readOnly: true }],
    ['empty details are absent', { permissionDetail: '', encryption_detail: 'Locked' }, { permissionDetail: undefined, encryptionDetail: 'Locked' }],
  ];
  for (const [name, overrides, expected] of cases) {
    const device = readDevice(rawDevice(overrides));
    for (const [key, value] of Object.entries(expected)) assert.deepEqual(device[key], value, `${name}: ${key}`);
  }
});

test('volume records inside a device', () => {
  const device = readDevice(rawDevice({
    volumes: [
      rawVolume(),
      rawVolume({ id: undefined }),
      rawVolume({ id: 'macos:volume:v2', selectionToken: undefined }),
      rawVolume({ id: 'macos:volume:v3', label: '', mountPoint: '/Volumes/THREE', mountPoints: ['/mnt/three'], trimRisk: true, filesystem: null }),
      rawVolume({ id: 'macos:volume:v4', label: undefined, mountPoint: '', physicalDeviceId: 'macos:device:other', trim_risk: false, encrypted: true }),
      'junk',
    ],
  }));
  assert.deepEqual(device.volumes.map((volume) => volume.id), ['macos:volume:v1', 'macos:volume:v3', 'macos:volume:v4']);
  const [first, third, fourth] = device.volumes;
  assert.equal(first.physicalDeviceId, 'macos:device:aa');
  assert.deepEqual(first.mountPoints, ['/Volumes/CARD']);
  assert.equal(first.trimRisk, 'unknown');
  assert.equal(third.label, '/Volumes/THREE');
  assert.deepEqual(third.mountPoints, ['/Volumes/THREE', '/mnt/three']);
  assert.equal(third.filesystem, 'Unknown format');
  assert.equal(third.trimRisk, 'likely');
  assert.equal(fourth.label, 'Unnamed volume');
  assert.equal(fourth.mountPoint, undefined);
  assert.equal(fourth.physicalDeviceId, 'macos:device:other');
  assert.equal(fourth.trimRisk, 'unlikely');
  assert.equal(fourth.encrypted, true);
});

test('devices are ordered removable first, the system disk last, and grouped', () => {
  const listed = readDeviceList([
    rawDevice({ id: 'sys', label: 'Macintosh HD', removable: false, internal: true, systemDisk: true }),
    rawDevice({ id: 'int', label: 'Data', removable: false, internal: true }),
    rawDevice({ id: 'ext', label: 'éxternal', removable: false }),
    rawDevice({ id: 'rem', label: 'Card', removable: true, internal: true }),
    rawDevice({ id: 'notoken', selectionToken: null }),
    42,
  ]);
  assert.deepEqual(listed.map((device) => device.id), ['rem', 'ext', 'int', 'sys']);
  assert.deepEqual(
    groupDevices(listed).map((group) => [group.title, group.devices.map((device) => device.id)]),
    [['Removable and external', ['rem', 'ext']], ['Internal storage', ['int']], ['System disk', ['sys']]],
  );
  assert.deepEqual(readDeviceList({ devices: [] }), []);
});

test('which devices can be selected, and how their availability reads', () => {
  const cases = [
    ['ready with work', {}, true, 'Ready', 'ready'],
    ['busy but able to work', { availability: 'busy' }, true, 'Limited information', 'attention'],
    ['unknown without any work', { availability: 'busy', acquisitionSupported: false, analysisSupported: false, wholeDeviceCarveSupported: false }, false, 'Status unknown', 'blocked'],
    ['locked', { availability: 'locked' }, false, 'Locked', 'blocked'],
    ['failing with imaging, whatever its availability', { availability: 'unreadable', failingMedia: true }, true, 'Unreadable', 'blocked'],
    ['no accessible volume', { availability: 'noAccessibleVolume', acquisitionSupported: false, wholeDeviceCarveSupported: false }, true, 'No accessible volume', 'attention'],
  ];
  for (const [name, overrides, selectable, label, tone] of cases) {
    const device = readDevice(rawDevice(overrides));
    assert.equal(isDeviceSelectable(device), selectable, name);
    assert.equal(availabilityView(device).label, label, name);
    assert.equal(availabilityView(device).tone, tone, name);
  }
  assert.equal(availabilityView(readDevice(rawDevice())).detail, 'No volume is visible, but Oskavel can still check the full disk.');
  assert.equal(availabilityView(readDevice(rawDevice({ volumes: [rawVolume()] }))).detail, undefined);
  assert.equal(availabilityView(readDevice(rawDevice({ availability: 'locked', availabilityDetail: '  Unlock it first  ' }))).detail, 'Unlock it first');
});

function physical(overrides) {
  const device = readDevice(rawDevice(overrides));
  return { kind: 'physical_device', label: device.label, sizeBytes: device.capacityBytes, physicalDevice: device };
}

function onVolume(kind, volumeOverrides = {}, deviceOverrides = {}) {
  const device = readDevice(rawDevice({ volumes: [rawVolume(volumeOverrides)], ...deviceOverrides }));
  const volume = device.volumes[0];
  return { kind, label: volume.label, path: volume.mountPoint, sizeBytes: volume.capacityBytes, volume, physicalDevice: device };
}

const image = { kind: 'disk_image', label: 'card.img', path: '/Users/me/card.img' };
const ready = { ready: true, deepScanReady: true, filesystemScanReady: true };

test('the scan kind a chosen source starts with', () => {
  const cases = [
    ['failing disk with imaging', physical({ failingMedia: true, availability: 'locked' }), 'deep'],
    ['disk with analysis', physical({}), 'filesystem'],
    ['disk without analysis', physical({ analysisSupported: false }), 'deep'],
    ['volume with imaging', onVolume('logical_volume'), 'deep'],
    ['volume without imaging on an analysable disk', onVolume('logical_volume', { acquisitionSupported: false }), 'filesystem'],
    ['volume with neither', onVolume('logical_volume', { acquisitionSupported: false }, { analysisSupported: false }), 'quick'],
    ['folder on a removable volume', onVolume('folder', { removable: true }), 'deep'],
    ['folder with raw scans', onVolume('folder', { rawScanSupported: true }), 'deep'],
    ['folder on a fixed volume', onVolume('folder'), 'quick'],
    ['disk image', image, 'filesystem'],
  ];
  for (const [name, source, expected] of cases) assert.equal(defaultScanKind(source), expected, name);
});

test('when the start button may be used', () => {
  const base = { engineStatus: ready, sourceStale: false, acknowledgeSystemVolumeRisk: false, acknowledgeUnknownEncryptionWholeMediaCarve: false };
  const systemDisk = physical({ systemDisk: true, removable: false, internal: true });
  const systemVolume = onVolume('logical_volume', { systemVolume: true });
  const unknownEncryption = physical({ encryptionInventoryComplete: false, unknownEncryptionCarveEligible: true, wholeDeviceCarveSupported: false });
  const cases = [
    ['no source', { source: null, scanKind: 'quick' }, false],
    ['engine status unavailable', { source: image, scanKind: 'deep', engineStatus: { ready: false, deepScanReady: false, filesystemScanReady: false } }, false],
    ['a stale source', { source: onVolume('folder'), scanKind: 'quick', sourceStale: true }, false],
    ['a physical disk never quick', { source: physical({}), scanKind: 'quick' }, false],
    ['a physical disk, deep', { source: physical({}), scanKind: 'deep' }, true],
    ['deep needs the deep engine', { source: image, scanKind: 'deep', engineStatus: { ready: true, deepScanReady: false, filesystemScanReady: true } }, false],
    ['analysis needs its engine', { source: image, scanKind: 'filesystem', engineStatus: { ready: true, deepScanReady: true, filesystemScanReady: false } }, false],
    ['quick needs no engine', { source: onVolume('folder'), scanKind: 'quick', engineStatus: { ready: true, deepScanReady: false, filesystemScanReady: false } }, true],
    ['system disk, deep, even with every flag', { source: systemDisk, scanKind: 'deep', acknowledgeSystemVolumeRisk: true, acknowledgeUnknownEncryptionWholeMediaCarve: true }, false],
    ['system volume, deep', { source: systemVolume, scanKind: 'deep', acknowledgeSystemVolumeRisk: true }, false],
    ['system volume, analysis without the acknowledgement', { source: systemVolume, scanKind: 'filesystem' }, false],
    ['system volume, analysis with it', { source: systemVolume, scanKind: 'filesystem', acknowledgeSystemVolumeRisk: true }, true],
    ['system volume, quick', { source: systemVolume, scanKind: 'quick' }, true],
    ['unknown encryption without consent', { source: unknownEncryption, scanKind: 'deep' }, false],
    ['unknown encryption with consent', { source: unknownEncryption, scanKind: 'deep', acknowledgeUnknownEncryptionWholeMediaCarve: true }, true],
    ['a disk with an encrypted volume cannot carve whole', { source: physical({ containsEncryptedVolume: true }), scanKind: 'deep' }, false],
    ['a volume without imaging, deep', { source: onVolume('folder', { acquisitionSupported: false }), scanKind: 'deep' }, false],
  ];
  for (const [name, overrides, expected] of cases) assert.equal(startAllowed({ ...base, ...overrides }), expected, name);
});

test('offered scans by source', () => {
  const values = (source) => scanOptions(source).map((option) => `${option.value}${option.disabled ? '(off)' : ''}`);
  assert.deepEqual(values(image), ['filesystem', 'deep']);
  assert.deepEqual(values(physical({})), ['filesystem', 'deep']);
  assert.deepEqual(values(physical({ systemDisk: true })), ['filesystem', 'deep(off)']);
  assert.deepEqual(values(onVolume('folder')), ['deep', 'filesystem', 'quick']);
  assert.deepEqual(values({ ...onVolume('logical_volume', { acquisitionSupported: false }, { analysisSupported: false }), path: undefined }), ['deep(off)', 'filesystem(off)']);
  const elevated = scanOptions(physical({ requiresElevation: true, encryptionInventoryComplete: false }))[0];
  assert.equal(elevated.text, 'Administrator approval is required. Looks for missing drive sections without changing the disk. Encrypted files must be unlocked first.');
});

test('notes under the options', () => {
  const state = (source, scanKind, engineStatus = ready) => ({ source, scanKind, engineStatus });
  const texts = (s) => sourceNotes(s).map((note) => note.title ?? note.text.split('.')[0]);
  assert.deepEqual(texts(state(image, 'deep', { ready: true, deepScanReady: false, filesystemScanReady: true })), ['Deep scan isn’t available in this installation']);
  assert.deepEqual(texts(state(onVolume('folder'), 'quick')), []);
  assert.deepEqual(texts(state(physical({ requiresElevation: true, solidState: true }), 'filesystem')), [
    'Close files and apps using this disk first',
    'Oskavel will request administrator approval when you start',
    'Older SSD deletions may already be gone',
  ]);
  assert.deepEqual(texts(state(onVolume('logical_volume', { trimRisk: 'likely', systemVolume: true }), 'quick')), ['Older SSD deletions may already be gone']);
});

test('source references for the start commands', () => {
  const folder = onVolume('folder');
  const cases = [
    [folder, { kind: 'folder', path: '/Volumes/CARD', expectedVolumeId: 'macos:volume:v1', expectedSelectionToken: 'vtok-1' }],
    [{ kind: 'folder', label: 'x', path: '/x' }, { kind: 'folder', path: '/x' }],
    [onVolume('logical_volume'), { kind: 'logicalVolume', volumeId: 'macos:volume:v1', selectionToken: 'vtok-1' }],
    [physical({}), { kind: 'physicalDevice', deviceId: 'macos:device:aa', selectionToken: 'tok-a' }],
    [image, { kind: 'diskImage', path: '/Users/me/card.img' }],
  ];
  for (const [source, expected] of cases) assert.deepEqual(buildSourceReference(source), expected, source.kind);

  const missing = [
    [{ ...folder, path: '' }, 'The selected folder path is missing'],
    [{ kind: 'logical_volume', volume: { id: 'v' } }, 'The selected logical volume identifier is missing'],
    [{ kind: 'physical_device' }, 'The selected physical-device identifier is missing'],
    [{ kind: 'disk_image' }, 'The selected disk-image path is missing'],
  ];
  for (const [source, message] of missing) {
    assert.throws(() => buildSourceReference(source), (error) => error.message === message && error.code === 'unknown', message);
  }
});

test('a live chosen source is checked against a fresh device list', () => {
  const chosenVolume = onVolume('logical_volume');
  const chosenDisk = physical({});
  const listedWith = (deviceOverrides, volumeOverrides) => readDeviceList([rawDevice({ volumes: [rawVolume(volumeOverrides)], ...deviceOverrides })]);
  const cases = [
    ['the same volume, relabelled', chosenVolume, listedWith({}, { label: 'RENAMED', mountPoint: '/Volumes/RENAMED' }), false, false, 'RENAMED'],
    ['the disk is gone', chosenVolume, [], true, false, 'CARD'],
    ['another attachment of the disk', chosenVolume, listedWith({ selectionToken: 'tok-b' }, {}), true, true, 'CARD'],
    ['the volume is gone', chosenVolume, listedWith({}, { id: 'macos:volume:other' }), true, false, 'CARD'],
    ['another attachment of the volume', chosenVolume, listedWith({}, { selectionToken: 'vtok-2' }), true, true, 'CARD'],
    ['the volume is no longer mounted', chosenVolume, listedWith({}, { mountPoint: null }), true, false, 'CARD'],
    ['the disk is still there', chosenDisk, readDeviceList([rawDevice({ label: 'Card v2' })]), false, false, 'Card v2'],
    ['the disk can no longer be used', chosenDisk, readDeviceList([rawDevice({ availability: 'offline' })]), true, false, 'Card'],
    ['a folder without any disk id', { kind: 'folder', label: 'f', path: '/f' }, listedWith({}, {}), true, false, 'f'],
  ];
  for (const [name, source, devices, stale, replaced, label] of cases) {
    const checked = revalidateSource(source, devices);
    assert.equal(checked.stale, stale, `${name}: stale`);
    assert.equal(checked.replaced, replaced, `${name}: replaced`);
    assert.equal(checked.source.label, label, `${name}: label`);
  }
  const folder = onVolume('folder');
  const kept = revalidateSource({ ...folder, label: 'DCIM', path: '/Volumes/CARD/DCIM' }, listedWith({}, { label: 'NEW', capacityBytes: 31e9 }));
  assert.equal(kept.source.label, 'DCIM');
  assert.equal(kept.source.path, '/Volumes/CARD/DCIM');
  assert.equal(kept.source.sizeBytes, 31e9);
});
