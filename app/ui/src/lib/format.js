// Formatting shared by every screen. Pure: no DOM, so the rules can be checked under Node.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return 'Unknown size';
  // Compare against exact powers rather than dividing logarithms, which land just below whole
  // numbers (1,000,000 bytes would otherwise print as 1000 KB).
  let index = 0;
  while (index < UNITS.length - 1 && bytes >= 1000 ** (index + 1)) index += 1;
  const value = bytes / 1000 ** index;
  const text = value >= 10 || index === 0 ? value.toFixed(0) : value.toFixed(1);
  return `${text} ${UNITS[index]}`;
}

export function formatDuration(ms) {
  const seconds = Math.max(0, Math.round((Number.isFinite(ms) ? ms : 0) / 1000));
  if (seconds < 60) return `${seconds}s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m ${seconds % 60}s`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ${minutes % 60}m`;
  return `${Math.floor(hours / 24)}d ${hours % 24}h`;
}

export function formatRemaining(percent, remainingMs) {
  if (percent >= 100) return 'Finishing…';
  if (typeof remainingMs !== 'number' || !Number.isFinite(remainingMs)) return 'Estimating…';
  return formatDuration(remainingMs);
}

export function clampPercent(percent) {
  if (typeof percent !== 'number' || !Number.isFinite(percent)) return 0;
  return Math.min(100, Math.max(0, percent));
}

export function formatPercent(percent) {
  const value = clampPercent(percent);
  const text = value > 0 && value < 10 ? value.toFixed(1) : String(Math.round(value));
  return `${text}%`;
}

const countFormat = new Intl.NumberFormat(undefined);

export function formatCount(count) {
  return countFormat.format(Number.isFinite(count) ? count : 0);
}

export function formatDateTime(ms) {
  if (!Number.isFinite(ms) || ms <= 0) return 'Date unknown';
  return new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(ms));
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#039;' };

export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (character) => ESCAPES[character]);
}

const LOCAL_PATH = /^\/(?!\/)[A-Za-z0-9._/-]*$/;
const IMAGE_DATA_URL = /^data:image\/(?:png|jpeg|webp|gif|bmp|avif);base64,[A-Za-z0-9+/=]+$/;

/**
 * A picture source the page may show: one of its own files, or an inline raster image. Anything
 * else (a web address, a relative path, an inline SVG that could carry script) shows nothing.
 * "//host/x" is refused too: it is a web address that borrows the page's scheme.
 */
export function safeImageSource(source) {
  if (typeof source !== 'string') return undefined;
  return LOCAL_PATH.test(source) || IMAGE_DATA_URL.test(source) ? source : undefined;
}

export function lastPathComponent(path) {
  const text = String(path ?? '');
  const pieces = text.split(/[\\/]/).filter((piece) => piece !== '');
  return pieces.length ? pieces[pieces.length - 1] : text;
}

export function plural(count, one, many) {
  return count === 1 ? one : many;
}
