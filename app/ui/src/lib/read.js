// Defensive readers for records that come from the native side. A field is taken from its
// camelCase key, else from its snake_case twin, and only when it has the expected JSON type;
// anything else falls back to a default, so a malformed reply can never break a screen.

export function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export function snakeKey(key) {
  return key.replace(/[A-Z]/g, (letter) => `_${letter.toLowerCase()}`);
}

function candidates(record, key) {
  if (!isRecord(record)) return [];
  const snake = snakeKey(key);
  return snake === key ? [record[key]] : [record[key], record[snake]];
}

function first(record, keys, accept) {
  for (const key of keys) {
    for (const value of candidates(record, key)) {
      if (accept(value)) return value;
    }
  }
  return undefined;
}

const isText = (value) => typeof value === 'string';
const isNonEmptyText = (value) => typeof value === 'string' && value !== '';
const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);
const isFlag = (value) => typeof value === 'boolean';

export function readText(record, key, fallback = '') {
  return first(record, [key], isText) ?? fallback;
}

/** A text where the empty string counts as absent. */
export function readOptionalText(record, key) {
  return first(record, [key], isNonEmptyText);
}

/** The first non-empty text among several keys. */
export function firstText(record, keys) {
  return first(record, keys, isNonEmptyText);
}

export function readNumber(record, key, fallback = 0) {
  return first(record, [key], isFiniteNumber) ?? fallback;
}

export function readOptionalNumber(record, key) {
  return first(record, [key], isFiniteNumber);
}

export function firstNumber(record, keys) {
  return first(record, keys, isFiniteNumber);
}

export function readFlag(record, key, fallback = false) {
  return first(record, [key], isFlag) ?? fallback;
}

/** true, false, or undefined when the record does not say. */
export function readTriState(record, key) {
  return first(record, [key], isFlag);
}

export function readList(record, key) {
  return first(record, [key], Array.isArray) ?? [];
}

export function readRecord(record, key) {
  return first(record, [key], isRecord);
}

export function readTextList(record, key) {
  return readList(record, key).filter(isText);
}
