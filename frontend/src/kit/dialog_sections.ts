import type { Scope } from './scope';
import type { Photo, PhotoDetail } from '../service/types';

// A part of the photo dialog's side panel that a feature adds (such as
// suggested categories or OCR text). It is built again for every photo the
// dialog shows; the scope ends when the dialog moves on or closes.
export type DialogSection = (photo: Photo, detail: PhotoDetail, scope: Scope) => HTMLElement | null;

export const dialogSections: DialogSection[] = [];
