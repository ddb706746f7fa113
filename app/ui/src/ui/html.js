// Markup as text with every interpolated value escaped, unless it is markup built here.
import { escapeHtml } from '../lib/format.js';

class Markup {
  constructor(text) {
    this.text = text;
  }

  toString() {
    return this.text;
  }
}

function piece(value) {
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) return value.map(piece).join('');
  if (value === null || value === undefined || value === false) return '';
  return escapeHtml(value);
}

export function html(strings, ...values) {
  let text = strings[0];
  values.forEach((value, index) => {
    text += piece(value) + strings[index + 1];
  });
  return new Markup(text);
}

/** Trusted markup written in this code base (icons); never for data. */
export function trusted(text) {
  return new Markup(text);
}

export function when(condition, markup) {
  return condition ? markup : '';
}
