import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  checkImageWorkspace, checkUndeleteDestination, checkWorkingFolder, folderRelation, imageFirstFoldersNote, liesOnSource,
  recoveryDestinationAlerts, writeCheckFor,
} from '../../../app/ui/src/lib/destinations.js';

const RESERVE = 67_108_864;
const CHECKPOINTS = 134_217_856;
const S = 64_000_000_000;

function volumeSource(kind, { mountPoints = ['/Volumes/CARD'], path = '/Volumes/CARD', size = S } = {}) {
  return {
    kind,
    label: 'CARD',
    path,
    sizeBytes: size,
    volume: { id: 'vol-src', physicalDeviceId: 'disk-src', mountPoint: mountPoints[0], mountPoints },
    physicalDevice: { id: 'disk-src' },
  };
}

const image = { kind: 'disk_image', label: 'card.img', path: '/Users/me/card.img', sizeBytes: S };
const folder = (path, extra = {}) => ({ label: 'f', path, freeBytes: 1e12, volumeId: 'vol-dst', physicalDeviceId: 'disk-dst', ...extra });

test('a chosen folder is tried for writing only where it cannot be the source', () => {
  const cases = [
    ['no source (a job reopened from history)', null, {}],
    ['a disk image, which is never written', image, {}],
    ['a live source names its disk, which the trial must keep off', volumeSource('folder'), { sourceDiskId: 'disk-src' }],
    ['a live source on an unknown disk: no trial at all', { kind: 'folder', path: '/Volumes/CARD', volume: { id: 'vol-src' } }, null],
  ];
  for (const [name, source, expected] of cases) assert.deepEqual(writeCheckFor(source), expected, name);
});

test('how a folder relates to the source', () => {
  const source = volumeSource('folder');
  const cases = [
    [null, folder('/x'), 'notRequired'],
    [source, null, 'notRequired'],
    [image, folder('/x'), 'notRequired'],
    [source, folder('/x', { physicalDeviceId: undefined }), 'unverified'],
    [{ kind: 'folder', path: '/Volumes/CARD' }, folder('/x'), 'unverified'],
    [source, folder('/x', { physicalDeviceId: 'disk-src' }), 'samePhysicalDevice'],
    [source, folder('/x'), 'verifiedExternal'],
  ];
  for (const [src, dst, expected] of cases) assert.equal(folderRelation(src, dst), expected, `${src?.kind} → ${dst?.path}`);
});

test('a folder lies on the source by disk, volume or path', () => {
  const onCard = volumeSource('logical_volume');
  const unlinked = { ...onCard, physicalDevice: undefined, volume: { ...onCard.volume, physicalDeviceId: undefined } };
  const rootVolume = { ...unlinked, volume: { ...unlinked.volume, mountPoints: ['/'] }, path: '/' };
  const cases = [
    ['same physical disk', onCard, folder('/elsewhere', { physicalDeviceId: 'disk-src' }), true],
    ['same volume id', unlinked, folder('/elsewhere', { volumeId: 'vol-src', physicalDeviceId: undefined }), true],
    ['the mount point with a trailing slash', unlinked, folder('/Volumes/CARD/', { physicalDeviceId: undefined }), true],
    ['a sub-folder in another letter case', unlinked, folder('/volumes/card/Recovered', { physicalDeviceId: undefined }), true],
    ['a sibling whose name starts the same', unlinked, folder('/Volumes/CARD2', { physicalDeviceId: undefined }), false],
    ['a source mounted at / is compared by ids only', rootVolume, folder('/Users/me/out', { physicalDeviceId: undefined }), false],
    ['another disk', onCard, folder('/Volumes/BACKUP'), false],
    ['a source path when the volume has no mount point', { ...unlinked, volume: { id: 'v', mountPoints: [] }, path: '/data/src' }, folder('/data/src/x', { physicalDeviceId: undefined }), true],
  ];
  for (const [name, source, dst, expected] of cases) assert.equal(liesOnSource(source, dst), expected, name);
});

test('working folders need room for what the scan writes', () => {
  const live = volumeSource('logical_volume');
  const cases = [
    ['deep scan of a disk image needs the reserve', image, { freeBytes: RESERVE }, {}, null],
    ['one byte short of it', image, { freeBytes: RESERVE - 1 }, {}, 'Keep at least 67 MB free on the working drive.'],
    ['image-first needs the source and the reserve', live, { freeBytes: S + RESERVE }, { imageFirst: true }, null],
    ['image-first, one byte short: the folder holds what is recovered', live, { freeBytes: S + RESERVE - 1 }, { imageFirst: true }, 'The drive for the recovered files needs up to 64 GB free for what the scan may recover and a safety reserve.'],
    ['a live analysis adds the checkpoint allowance', live, { freeBytes: S + CHECKPOINTS + RESERVE }, { liveAnalysis: true }, null],
    ['a live analysis, one byte short', live, { freeBytes: S + CHECKPOINTS + RESERVE - 1 }, { liveAnalysis: true }, 'The working drive needs up to 64 GB free for the read-only source image and safety reserve.'],
    ['an unknown source size counts as 0', { ...live, sizeBytes: undefined }, { freeBytes: RESERVE }, { imageFirst: true }, null],
    ['unknown free space', image, { freeBytes: undefined }, {}, 'Free space could not be verified on that working drive. Choose another local destination.'],
    ['a requirement beyond exact integers', { ...live, sizeBytes: 2 ** 53 }, { freeBytes: 2 ** 60 }, { liveAnalysis: true }, 'The working drive needs up to 9007 TB free for the read-only source image and safety reserve.'],
    ['on the source comes first: a deep scan names the recovered files', live, { path: '/Volumes/CARD/out', physicalDeviceId: 'disk-src', freeBytes: undefined }, { imageFirst: true }, 'Choose a folder for the recovered files on a different drive from the source.'],
    ['on the source, for a live analysis', live, { path: '/Volumes/CARD/out', physicalDeviceId: 'disk-src' }, { liveAnalysis: true }, 'Choose a working folder on a different drive from the source volume.'],
    ['a folder that took no trial file comes before everything', live, { path: '/Volumes/CARD/out', physicalDeviceId: 'disk-src', writeRefusal: 'Oskavel can’t save files in “out”.' }, { imageFirst: true }, 'Oskavel can’t save files in “out”.'],
  ];
  for (const [name, source, overrides, plan, expected] of cases) {
    assert.equal(checkWorkingFolder(source, folder('/Volumes/OUT', overrides), plan), expected, name);
  }
});

test('the image workspace of an image-first scan', () => {
  const live = volumeSource('logical_volume');
  const working = folder('/Volumes/OUT/work', { volumeId: 'vol-out' });
  const cases = [
    ['another volume needs S + checkpoints + reserve', { volumeId: 'vol-img', freeBytes: S + CHECKPOINTS + RESERVE }, null],
    ['another volume, one byte short', { volumeId: 'vol-img', freeBytes: S + CHECKPOINTS + RESERVE - 1 }, 'The image workspace needs 64 GB free for the resumable image, checkpoint map, and safety reserve.'],
    ['the working volume needs twice the source', { volumeId: 'vol-out', freeBytes: 2 * S + CHECKPOINTS + RESERVE }, null],
    ['the working volume, one byte short', { volumeId: 'vol-out', freeBytes: 2 * S + CHECKPOINTS + RESERVE - 1 }, 'This workspace needs 128 GB free for the source image, recovered files, checkpoint map, and safety reserve.'],
    ['an unverified workspace', { physicalDeviceId: undefined }, 'Choose an image workspace on a verified drive different from the source.'],
    ['a workspace on the source disk', { physicalDeviceId: 'disk-src' }, 'Choose an image workspace on a verified drive different from the source.'],
    ['unknown free space', { volumeId: 'vol-img', freeBytes: undefined }, 'Free space could not be verified on the image workspace.'],
    ['a workspace that took no trial file', { volumeId: 'vol-img', writeRefusal: 'No room for a file' }, 'No room for a file'],
  ];
  for (const [name, overrides, expected] of cases) {
    assert.equal(checkImageWorkspace(live, working, folder('/Volumes/IMG', overrides)), expected, name);
  }
  assert.equal(checkImageWorkspace(live, { ...working, physicalDeviceId: undefined }, folder('/Volumes/IMG')),
    'Choose an image workspace on a verified drive different from the source.', 'the working folder must be verified too');
});

test('recovery destination alerts', () => {
  const source = volumeSource('folder');
  const state = { source, historyRequiresVerifiedDestination: false };
  const titles = (st, dst, bytes) => recoveryDestinationAlerts(st, dst, bytes).map((alert) => alert.title);
  assert.deepEqual(titles(state, folder('/Volumes/OUT', { freeBytes: 1000 + RESERVE }), 1000), []);
  assert.deepEqual(titles(state, folder('/Volumes/OUT', { freeBytes: 999 + RESERVE }), 1000), ['There may not be enough free space']);
  assert.deepEqual(titles(state, folder('/Volumes/OUT', { freeBytes: undefined }), 1), ['Free space could not be verified']);
  assert.deepEqual(titles(state, folder('/Volumes/CARD/x', { physicalDeviceId: 'disk-src' }), 1), ['Choose a folder outside the source']);
  assert.deepEqual(titles(state, folder('/Volumes/OUT', { physicalDeviceId: undefined }), 1), ['This destination could not be verified']);
  assert.deepEqual(titles(state, null, 1), []);
  assert.deepEqual(titles(state, folder('/Volumes/OUT', { writeRefusal: 'Read-only file system' }), 1), ['Oskavel can’t save files in this folder']);
  // A job reopened from history has no chosen source: only a known disk is asked for.
  const reopened = { source: null, historyRequiresVerifiedDestination: true };
  assert.deepEqual(titles(reopened, folder('/Volumes/OUT', { physicalDeviceId: undefined }), 1), ['This destination could not be verified']);
  assert.deepEqual(titles(reopened, folder('/Volumes/OUT'), 1), []);
  assert.equal(recoveryDestinationAlerts(state, folder('/Volumes/OUT', { freeBytes: 1 }), 3_000_000)[0].text,
    'The selected files need 3.0 MB, plus a 67 MB safety reserve.');
});

test('undelete destinations: space first, then the source', () => {
  const source = volumeSource('logical_volume');
  const cases = [
    [folder('/Volumes/OUT', { freeBytes: RESERVE }), true, null],
    [folder('/Volumes/CARD/x', { freeBytes: 60_000_000, physicalDeviceId: 'disk-src' }), false, 'Keep at least 67 MB free for recovery.'],
    [folder('/Volumes/OUT', { freeBytes: undefined }), false, 'Free space could not be verified on that destination. Choose another local folder.'],
    [folder('/Volumes/CARD/x', { physicalDeviceId: 'disk-src' }), false, 'Choose a recovery folder on a different drive from the source volume.'],
    [folder('/Volumes/LOCKED', { writeRefusal: 'Operation not permitted' }), false, 'Operation not permitted'],
  ];
  for (const [dst, keep, refusal] of cases) assert.deepEqual(checkUndeleteDestination(source, dst), { keep, refusal }, dst.path);
});

test('an image-first scan says what both of its folders need before it asks for them', () => {
  const note = imageFirstFoldersNote(volumeSource('logical_volume'));
  assert.match(note.text, /^First where the recovered files should be saved \(up to 64 GB free\), then a drive for the resumable source image/);
  assert.match(note.text, /\(64 GB free, or 128 GB on the same drive as the recovered files\)\.$/);
});
