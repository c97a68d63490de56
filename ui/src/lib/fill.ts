import { hasOwn } from './hasOwn';

/**
 * Puts values into a text's {name} places, in one pass: a value's own text is
 * never read as a place. Only an own property that is a text or a number
 * fills a place; any other place stays as written.
 */
export function fill(template: string, values: Readonly<Record<string, unknown>>): string {
  return template.replace(/\{([A-Za-z0-9_]+)\}/g, (place, name: string) => {
    const value = hasOwn(values, name) ? values[name] : undefined;
    return typeof value === 'number' || typeof value === 'string' ? String(value) : place;
  });
}
