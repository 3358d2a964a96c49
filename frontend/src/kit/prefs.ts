// Display preferences kept in the web view's local storage under
// "vellora-<name>". A stored value outside its allowed set is ignored.

export interface Gallery {
  thumb: number;
  captions: boolean;
  distance: boolean;
}

const prefix = 'vellora-';

export const defaults = {
  gallery: { thumb: 148, captions: true, distance: false } as Gallery,
  preparationWorkers: 2,
  duplicateSensitivity: 0.12,
  tagsPerPage: 50,
};

function read(name: string): unknown {
  try {
    const text = localStorage.getItem(prefix + name);
    return text === null ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

function write(name: string, value: unknown): void {
  try {
    localStorage.setItem(prefix + name, JSON.stringify(value));
  } catch {
    // Storage may be full or disabled; the preference then lasts this session.
  }
}

function oneOf<T>(value: unknown, allowed: readonly T[], fallback: T): T {
  return allowed.includes(value as T) ? (value as T) : fallback;
}

export function gallery(): Gallery {
  const v = read('gallery') as Partial<Gallery> | undefined;
  const d = defaults.gallery;
  if (!v || typeof v !== 'object') return { ...d };
  const thumb = typeof v.thumb === 'number' && Number.isFinite(v.thumb) && v.thumb >= 92 && v.thumb <= 240;
  return {
    thumb: thumb ? (v.thumb as number) : d.thumb,
    captions: typeof v.captions === 'boolean' ? v.captions : d.captions,
    distance: typeof v.distance === 'boolean' ? v.distance : d.distance,
  };
}
export const setGallery = (g: Gallery) => write('gallery', g);

export const workerChoices = [1, 2, 4, 8] as const;
export const preparationWorkers = () => oneOf(read('preparation-workers'), workerChoices, defaults.preparationWorkers);
export const setPreparationWorkers = (n: number) => write('preparation-workers', n);

export const sensitivityChoices = [0.08, 0.12, 0.18] as const;
export const duplicateSensitivity = () =>
  oneOf(read('duplicate-sensitivity'), sensitivityChoices, defaults.duplicateSensitivity);
export const setDuplicateSensitivity = (n: number) => write('duplicate-sensitivity', n);

export const tagsPerPageChoices = [25, 50, 100, 200] as const;
export const tagsPerPage = () => oneOf(read('tags-per-page'), tagsPerPageChoices, defaults.tagsPerPage);
export const setTagsPerPage = (n: number) => write('tags-per-page', n);

// The first-model prompt is shown until dismissed.
export function modelSetupDismissed(): boolean {
  try {
    return localStorage.getItem(prefix + 'model-setup') === 'dismissed';
  } catch {
    return false;
  }
}
export function dismissModelSetup(): void {
  try {
    localStorage.setItem(prefix + 'model-setup', 'dismissed');
  } catch {
    // see write()
  }
}
