import { dialogSections } from '../kit/dialog_sections';
import { h } from '../kit/dom';
import type { Tag } from '../service/types';

// The text that OCR read in a photo, line by line as Tesseract grouped the
// words, so it can be read (and copied) without hovering over a tag.
export function ocrText(tags: Tag[] | null): string {
  return (tags ?? [])
    .filter((t) => t.source === 'text' && t.text && t.text.trim() !== '')
    .map((t) => (t.text as string).trim())
    .join('\n');
}

dialogSections.push((_photo, detail) => {
  const text = ocrText(detail.tags);
  if (!text) return null;
  const confidences = (detail.tags ?? []).filter((t) => t.source === 'text' && t.text).map((t) => t.confidence);
  const mean = confidences.reduce((a, b) => a + b, 0) / confidences.length;
  const copy = h('button', { class: 'copy-ocr', onclick: async () => {
    await navigator.clipboard?.writeText(text).catch(() => undefined);
  } }, 'Copy text');
  return h('section', { class: 'photo-ocr' },
    h('h3', {}, 'Text in this photo'),
    h('p', { class: 'ocr-text', lang: 'en' }, text),
    h('p', { class: 'hint' }, `Read by OCR, ${Math.round(mean * 100)}% average word confidence.`),
    copy);
});
