import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  escapeHtml, formatBytes, formatDuration, formatPercent, formatRemaining, lastPathComponent, safeImageSource,
} from '../../../app/ui/src/lib/format.js';

test('sizes use powers of 1000 with one decimal below ten', () => {
  const cases = [
    [0, 'Unknown size'],
    [-5, 'Unknown size'],
    [Number.NaN, 'Unknown size'],
    [Number.POSITIVE_INFINITY, 'Unknown size'],
    ['1000', 'Unknown size'],
    [999, '999 B'],
    [1000, '1.0 KB'],
    [999_999, '1000 KB'],
    [1_000_000, '1.0 MB'],
    [67_108_864, '67 MB'],
    [1e12, '1.0 TB'],
    [1e15, '1000 TB'],
    [1e18, '1000000 TB'],
  ];
  for (const [bytes, expected] of cases) assert.equal(formatBytes(bytes), expected, `${bytes}`);
});

test('durations round to whole seconds and climb to days', () => {
  const cases = [
    [0, '0s'], [-4000, '0s'], [Number.NaN, '0s'],
    [59_400, '59s'], [59_500, '1m 0s'], [3_599_000, '59m 59s'],
    [3_600_000, '1h 0m'], [25 * 3_600_000, '1d 1h'], [540_000, '9m 0s'],
  ];
  for (const [ms, expected] of cases) assert.equal(formatDuration(ms), expected, `${ms}`);
});

test('remaining time says when it cannot be told', () => {
  assert.equal(formatRemaining(100, 5000), 'Finishing…');
  assert.equal(formatRemaining(120, undefined), 'Finishing…');
  assert.equal(formatRemaining(40, undefined), 'Estimating…');
  assert.equal(formatRemaining(40, Number.NaN), 'Estimating…');
  assert.equal(formatRemaining(10, 540_000), '9m 0s');
});

test('percent has one decimal only between 0 and 10', () => {
  const cases = [[0.04, '0.0%'], [9.96, '10.0%'], [10.4, '10%'], [0, '0%'], [-3, '0%'], [150, '100%'], [undefined, '0%'], [99.6, '100%']];
  for (const [percent, expected] of cases) assert.equal(formatPercent(percent), expected, `${percent}`);
});

test('markup characters are escaped', () => {
  assert.equal(escapeHtml(`<img src=x onerror="a('b')">&`), '&lt;img src=x onerror=&quot;a(&#039;b&#039;)&quot;&gt;&amp;');
  assert.equal(escapeHtml(undefined), '');
});

test('only local files and inline raster images are picture sources', () => {
  const accepted = [
    '/preview-landscape.svg',
    '/assets/a_b-c.png',
    'data:image/png;base64,iVBORw0KGgo=',
    'data:image/jpeg;base64,/9j/4AAQ',
    'data:image/avif;base64,AAAA',
  ];
  const refused = [
    'https://example.com/a.png',
    '//example.com/a.png',
    'preview.svg',
    '/a b.png',
    '/a?b.png',
    'data:image/svg+xml;base64,PHN2Zz4=',
    'data:image/png,rawbytes',
    'data:image/png;base64,<script>',
    'data:text/html;base64,PGI+',
    'javascript:alert(1)',
    undefined,
    42,
  ];
  for (const source of accepted) assert.equal(safeImageSource(source), source, String(source));
  for (const source of refused) assert.equal(safeImageSource(source), undefined, String(source));
});

test('the last path component ignores trailing and mixed separators', () => {
  const cases = [
    ['/Volumes/CAMERA_CARD/DCIM/', 'DCIM'],
    ['C:\\Users\\me\\Pictures', 'Pictures'],
    ['camera-card.img', 'camera-card.img'],
    ['/', '/'],
    ['', ''],
  ];
  for (const [path, expected] of cases) assert.equal(lastPathComponent(path), expected, path);
});
