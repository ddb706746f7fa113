// Where work may write: how a chosen folder relates to the source, and the free space each kind
// of work needs. The native side checks again and decides; these checks only keep the user from
// starting work that would be refused.
import { formatBytes } from './format.js';
import { sourcePhysicalId } from './sources.js';

export const SAFETY_RESERVE_BYTES = 67_108_864;
export const CHECKPOINT_ALLOWANCE_BYTES = 134_217_856;

/** "notRequired", "unverified", "samePhysicalDevice" or "verifiedExternal". */
export function folderRelation(source, folder) {
  if (!source || !folder || source.kind === 'disk_image') return 'notRequired';
  const sourceDisk = sourcePhysicalId(source);
  if (!sourceDisk || !folder.physicalDeviceId) return 'unverified';
  return sourceDisk === folder.physicalDeviceId ? 'samePhysicalDevice' : 'verifiedExternal';
}

/**
 * How a folder chosen for work may be tried for writing: null when it must not be (a live source
 * whose disk is unknown, so the folder might lie on it); otherwise the source's disk, if any, which
 * the native side compares before it makes a trial file, so that nothing is written on the source.
 */
export function writeCheckFor(source) {
  if (!source || source.kind === 'disk_image') return {};
  const disk = sourcePhysicalId(source);
  return disk ? { sourceDiskId: disk } : null;
}

function normalisePath(path) {
  return String(path).replace(/[/\\]+$/, '').toLocaleLowerCase();
}

export function liesOnSource(source, folder) {
  if (!source || !folder) return false;
  if (folderRelation(source, folder) === 'samePhysicalDevice') return true;
  if (source.volume?.id && source.volume.id === folder.volumeId) return true;
  if (typeof folder.path !== 'string') return false;
  const mountPoints = source.volume?.mountPoints ?? [];
  const roots = (mountPoints.length ? mountPoints : [source.path])
    .filter((root) => typeof root === 'string')
    .map(normalisePath)
    .filter((root) => root !== '');
  const path = normalisePath(folder.path);
  return roots.some((root) => path === root || path.startsWith(`${root}/`) || path.startsWith(`${root}\\`));
}

export function destinationUnverified(state, folder) {
  if (state.historyRequiresVerifiedDestination && !folder?.physicalDeviceId) return true;
  return folderRelation(state.source, folder) === 'unverified';
}

/** Free space suffices: known, a requirement that is an exact integer, and at least that much. */
export function hasRoomFor(freeBytes, requiredBytes) {
  return typeof freeBytes === 'number' && Number.isFinite(freeBytes)
    && Number.isSafeInteger(requiredBytes) && freeBytes >= requiredBytes;
}

function sourceSize(source) {
  const size = source?.sizeBytes;
  return typeof size === 'number' && Number.isFinite(size) && size > 0 ? size : 0;
}

/**
 * The working folder of a scan that was just chosen. `plan` says whether the scan images a live
 * source first (`imageFirst`) or analyses one (`liveAnalysis`). Returns the refusal, or null. A
 * deep scan's working folder is where its recovered files go, and its refusals say so.
 */
export function checkWorkingFolder(source, folder, plan) {
  if (folder.writeRefusal) return folder.writeRefusal;
  if (liesOnSource(source, folder)) {
    return plan.liveAnalysis
      ? 'Choose a working folder on a different drive from the source volume.'
      : 'Choose a folder for the recovered files on a different drive from the source.';
  }
  const sized = plan.imageFirst || plan.liveAnalysis;
  const required = (sized ? sourceSize(source) : 0)
    + (plan.liveAnalysis ? CHECKPOINT_ALLOWANCE_BYTES : 0) + SAFETY_RESERVE_BYTES;
  if (typeof folder.freeBytes !== 'number' || !Number.isFinite(folder.freeBytes)) {
    return 'Free space could not be verified on that working drive. Choose another local destination.';
  }
  if (hasRoomFor(folder.freeBytes, required)) return null;
  if (plan.imageFirst) return `The drive for the recovered files needs up to ${formatBytes(required)} free for what the scan may recover and a safety reserve.`;
  return plan.liveAnalysis
    ? `The working drive needs up to ${formatBytes(required)} free for the read-only source image and safety reserve.`
    : `Keep at least ${formatBytes(SAFETY_RESERVE_BYTES)} free on the working drive.`;
}

/** What the two folders of an image-first scan need, said before the first is asked for. */
export function imageFirstFolderNeeds(source) {
  const size = sourceSize(source);
  return {
    recovered: size + SAFETY_RESERVE_BYTES,
    image: size + CHECKPOINT_ALLOWANCE_BYTES + SAFETY_RESERVE_BYTES,
    imageSharingDrive: 2 * size + CHECKPOINT_ALLOWANCE_BYTES + SAFETY_RESERVE_BYTES,
  };
}

export function imageFirstFoldersNote(source) {
  const needs = imageFirstFolderNeeds(source);
  return {
    title: 'You’ll choose two folders on other drives',
    text: `First where the recovered files should be saved (up to ${formatBytes(needs.recovered)} free), then a drive for the resumable source image, a copy of the whole source that lets an interrupted scan continue (${formatBytes(needs.image)} free, or ${formatBytes(needs.imageSharingDrive)} on the same drive as the recovered files).`,
  };
}

/** The image workspace of an image-first scan, checked on every start. Returns the refusal, or null. */
export function checkImageWorkspace(source, workingFolder, imageWorkspace) {
  if (imageWorkspace.writeRefusal) return imageWorkspace.writeRefusal;
  if (folderRelation(source, workingFolder) !== 'verifiedExternal'
    || folderRelation(source, imageWorkspace) !== 'verifiedExternal') {
    return 'Choose an image workspace on a verified drive different from the source.';
  }
  const shared = Boolean(workingFolder.volumeId) && workingFolder.volumeId === imageWorkspace.volumeId;
  const required = sourceSize(source) * (shared ? 2 : 1) + CHECKPOINT_ALLOWANCE_BYTES + SAFETY_RESERVE_BYTES;
  if (typeof imageWorkspace.freeBytes !== 'number' || !Number.isFinite(imageWorkspace.freeBytes)) {
    return 'Free space could not be verified on the image workspace.';
  }
  if (hasRoomFor(imageWorkspace.freeBytes, required)) return null;
  return shared
    ? `This workspace needs ${formatBytes(required)} free for the source image, recovered files, checkpoint map, and safety reserve.`
    : `The image workspace needs ${formatBytes(required)} free for the resumable image, checkpoint map, and safety reserve.`;
}

/** The inline alerts of a recovery destination that fail, given the bytes the recovery will write. */
export function recoveryDestinationAlerts(state, destination, bytesToWrite) {
  if (!destination) return [];
  const alerts = [];
  if (destination.writeRefusal) {
    alerts.push({ title: 'Oskavel can’t save files in this folder', text: destination.writeRefusal });
  }
  if (liesOnSource(state.source, destination)) {
    alerts.push({
      title: 'Choose a folder outside the source',
      text: `Recovering into ${state.source.label} could overwrite data that is still recoverable.`,
    });
  }
  if (destinationUnverified(state, destination)) {
    alerts.push({
      title: 'This destination could not be verified',
      text: 'Oskavel could not confirm that this folder is on a different physical disk. Choose another connected destination before recovery.',
    });
  }
  const free = destination.freeBytes;
  if (typeof free !== 'number' || !Number.isFinite(free)) {
    alerts.push({ title: 'Free space could not be verified', text: 'Choose a local destination whose available capacity Oskavel can monitor.' });
  } else if (!hasRoomFor(free, bytesToWrite + SAFETY_RESERVE_BYTES)) {
    alerts.push({
      title: 'There may not be enough free space',
      text: `The selected files need ${formatBytes(bytesToWrite)}, plus a ${formatBytes(SAFETY_RESERVE_BYTES)} safety reserve.`,
    });
  }
  return alerts;
}

/**
 * The recovery folder of an undelete. Returns {refusal, keep}: `keep` says whether the folder may
 * become the destination at all (the space checks come before it is taken).
 */
export function checkUndeleteDestination(source, folder) {
  if (folder.writeRefusal) return { keep: false, refusal: folder.writeRefusal };
  const free = folder.freeBytes;
  if (typeof free !== 'number' || !Number.isFinite(free)) {
    return { keep: false, refusal: 'Free space could not be verified on that destination. Choose another local folder.' };
  }
  if (free < SAFETY_RESERVE_BYTES) {
    return { keep: false, refusal: `Keep at least ${formatBytes(SAFETY_RESERVE_BYTES)} free for recovery.` };
  }
  if (liesOnSource(source, folder)) {
    return { keep: false, refusal: 'Choose a recovery folder on a different drive from the source volume.' };
  }
  return { keep: true, refusal: null };
}
