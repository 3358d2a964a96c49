import { ServiceUnreachable } from '../service/bridge';
import { guard, run } from '../kit/busy';
import { command } from '../service/commands';
import { h } from '../kit/dom';
import { errorText, showError, showInfo } from '../kit/notices';
import type { Scope } from '../kit/scope';
import type { SidecarOptions } from '../service/types';

// XMP sidecars: whether the library keeps a sidecar beside each original
// with its category and tags as keywords, whether import reads the keywords
// other programs wrote, and writing every sidecar now as a job.
export function sidecarsCard(scope: Scope): { element: HTMLElement; load: () => Promise<void> } {
  const write = h('input', { type: 'checkbox', id: 'sidecar-option-write' });
  const read = h('input', { type: 'checkbox', id: 'sidecar-option-read' });
  const save = async () => {
    const options: SidecarOptions = { write: write.checked, read: read.checked };
    const saved = await run('SaveSidecarOptions', [options]);
    if (saved === undefined) return;
    showInfo(options.write
      ? 'Sidecars are kept current from now on; write them once for the photos already in the library.'
      : 'Sidecar options saved.');
  };
  write.addEventListener('change', () => void save());
  read.addEventListener('change', () => void save());

  const begin = scope.latest();
  const load = async () => {
    const { signal, current } = begin();
    try {
      const options = await command('SidecarOptions', [], signal);
      if (!current()) return;
      write.checked = options.write;
      read.checked = options.read;
    } catch (err) {
      if (current() && !(err instanceof ServiceUnreachable)) showError(errorText(err));
    }
  };
  const writeAll = guard(h('button', { id: 'write-sidecars', title: 'Write every photo’s category and tags into its XMP sidecar',
    onclick: () => void run('WriteSidecars', []) }, 'Write XMP sidecars'));
  const element = h('section', { class: 'card', id: 'xmp-sidecars' },
    h('h2', {}, 'XMP sidecars'),
    h('p', { class: 'hint' }, 'A sidecar (NAME.xmp beside the photo) carries the category and tags as keywords that ' +
      'other programs read. Keywords other programs wrote there stay; the photo itself is never changed.'),
    h('label', { class: 'row' }, write, 'Write XMP sidecars'),
    h('label', { class: 'row' }, read, 'Read XMP keywords as tags when importing'),
    writeAll);
  return { element, load };
}
