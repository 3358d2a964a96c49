import type { Filter } from './types';

// What an export copies: the photos of a filter, or chosen photos.
export interface ExportSource {
  filter: Filter;
  photoIds: string[] | null;
}

// Opens the export dialog: destination, the preview with counts and space,
// then the verified copy as a job.
export function openExport(_source: ExportSource): void {}
