import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  failureSubject, failureText, mapErrorCode, normalizeError, RecoveryBackendError,
} from '../../../app/ui/src/lib/errors.js';

test('error codes: known ones pass, native spellings map, others take the fallback', () => {
  const cases = [
    ['sourceUnavailable', 'sourceUnavailable'],
    ['inventoryUnavailable', 'inventoryUnavailable'],
    ['cancelled', 'cancelled'],
    ['Cancelled', 'approvalCancelled'],
    ['CANCELLED', 'approvalCancelled'],
    ['VolumeUnavailable', 'sourceUnavailable'],
    ['volumeUnavailable', 'sourceUnavailable'],
    ['SourceChanged', 'sourceChanged'],
    ['approvalRequired', 'permissionDenied'],
    ['Unauthorized', 'permissionDenied'],
    ['PERMISSIONDENIED', 'permissionDenied'],
    ['UnsafeDestination', 'unsafeDestination'],
    ['DestinationUnverified', 'destinationUnverified'],
    ['WorkspaceUnavailable', 'workspaceUnavailable'],
    ['EngineUnavailable', 'engineUnavailable'],
    ['BUSY', 'busy'],
    ['IO', 'io'],
    ['canceled', 'FALLBACK'],
    ['internal', 'FALLBACK'],
    ['SourceUnavailable', 'FALLBACK'],
    ['', 'FALLBACK'],
    [undefined, 'FALLBACK'],
    [7, 'FALLBACK'],
  ];
  for (const [code, expected] of cases) assert.equal(mapErrorCode(code, 'FALLBACK'), expected, String(code));
});

test('any failure value becomes an OperationError', () => {
  const fallback = ['op', 'io', 'Fallback message'];
  const cases = [
    ['plain text keeps the text', 'disk went away', { code: 'io', message: 'disk went away', recoverable: true }],
    ['empty text takes the fallback', '', { code: 'io', message: 'Fallback message', recoverable: true }],
    ['the native record', { code: 'sourceLocked', message: 'Unlock it', retryable: false }, { code: 'sourceLocked', message: 'Unlock it', recoverable: false }],
    ['a record inside "error"', { error: { code: 'VolumeUnavailable', message: 'Gone' }, code: 'busy' }, { code: 'sourceUnavailable', message: 'Gone', recoverable: true }],
    ['a non-object "error" is ignored', { error: 'x', code: 'busy', message: 'Busy now' }, { code: 'busy', message: 'Busy now', recoverable: true }],
    ['retryable other than false is recoverable', { code: 'io', message: 'm', retryable: 'no' }, { code: 'io', message: 'm', recoverable: true }],
    ['a message that is no text', { code: 'io', message: 12 }, { code: 'io', message: 'Fallback message', recoverable: true }],
    ['an unknown code', { code: 'internal', message: 'm' }, { code: 'io', message: 'm', recoverable: true }],
    ['a raised error', new TypeError('broken reply'), { code: 'io', message: 'broken reply', recoverable: true }],
    ['null', null, { code: 'io', message: 'Fallback message', recoverable: true }],
    ['a list', ['a'], { code: 'io', message: 'Fallback message', recoverable: true }],
    ['a bridge error passes unchanged', new RecoveryBackendError('noMedia', 'Insert the card', false), { code: 'noMedia', message: 'Insert the card', recoverable: false }],
  ];
  for (const [name, failure, expected] of cases) {
    assert.deepEqual(normalizeError(failure, ...fallback), { operation: 'op', ...expected }, name);
  }
});

test('screens show raised errors by their message and command failures by a fixed text', () => {
  assert.equal(failureText(new RecoveryBackendError('io', 'Raised here'), 'Fixed'), 'Raised here');
  assert.equal(failureText(new Error('Also raised'), 'Fixed'), 'Also raised');
  assert.equal(failureText('catalog job not found: x', 'Fixed'), 'Fixed');
  assert.equal(failureText({ code: 'io', message: 'record' }, 'Fixed'), 'Fixed');
});

test('what a failure is about: the source, a destination, a workspace, the data folder or the approval', () => {
  const cases = [
    [{ code: 'sourceUnavailable', message: 'The source disk was disconnected' }, {}, 'source'],
    [{ code: 'unsafeDestination', message: 'Choose a recovery destination on a different physical drive from the source' }, {}, 'destination'],
    [{ code: 'io', message: 'Could not create the private output directory: Operation not permitted' }, {}, 'destination'],
    [{ code: 'io', message: 'Oskavel can’t save files in the recovery destination: Read-only file system' }, {}, 'destination'],
    [{ code: 'unsafeDestination', message: 'The analysis workspace is on the source physical disk.' }, {}, 'workspace'],
    [{ code: 'workspaceUnavailable', message: 'gone' }, {}, 'workspace'],
    // A disk image's analysis works in the application's own data folder.
    [{ code: 'io', message: 'Could not create the filesystem analysis workspace: Permission denied' }, { dataFolderWorkspace: true }, 'dataFolder'],
    [{ code: 'destinationUnverified', message: 'The recovery destination\'s logical-volume identity could not be verified' }, { dataFolderWorkspace: true }, 'dataFolder'],
    [{ code: 'io', message: 'Could not locate the app data directory' }, {}, 'dataFolder'],
    [{ code: 'io', message: 'Read failed at sector 9' }, {}, 'source'],
    // Nothing was read: approval was declined, or the system had no way to ask for it.
    [{ code: 'permissionDenied', message: 'Administrator approval was cancelled' }, {}, 'approval'],
    [{ code: 'approvalCancelled', message: 'Cancelled' }, {}, 'approval'],
    [{ code: 'permissionDenied', message: 'Could not ask the system for administrator approval: /usr/bin/pkexec is not installed. Install the pkexec package, then try again' }, {}, 'approval'],
    [{ code: 'permissionDenied', message: 'Permission denied while opening /dev/disk4' }, {}, 'source'],
    [{ code: 'permissionDenied', message: 'The privileged recovery workspace changed identity during administrator approval' }, {}, 'workspace'],
  ];
  for (const [error, context, expected] of cases) assert.equal(failureSubject(error, context), expected, error.message);
});
