import { guard, run } from '../kit/busy';
import { jobs, runningJob, summary } from '../service/jobs';
import { photosText } from '../kit/labels';
import { h } from '../kit/dom';
import * as prefs from '../kit/prefs';
import { models } from './settings_models';
import './model_setup.css';

// Offers a first model to a library that has none, once the service answers:
// a banner above the views until a model is active or the user dismisses it
// for good. Leading to the settings hides it only for this session, so a
// user who looked and left is asked again next time.
export function offerModelSetup(openSettings: () => void): void {
  let banner: HTMLElement | null = null;
  let hidden = false;
  const close = () => {
    banner?.remove();
    banner = null;
  };
  const build = (downloadable: boolean) => h('section', { class: 'card model-setup', id: 'model-setup', 'aria-label': 'Set up a model' },
    h('h2', {}, 'Set up a model'),
    h('p', {}, 'Vellora needs a model to search, sort and review photos by what they show. ',
      downloadable ? 'Install a signed model pack from a ZIP file, or download CLIP or SigLIP 2 in the settings.'
                   : 'Install a signed model pack from a ZIP file.'),
    h('div', { class: 'row' },
      guard(h('button', { class: 'setup-install', onclick: () => {
        hidden = true;
        close();
        openSettings();
        // The settings' own install button holds the focus while the dialog is open.
        document.getElementById('install-model')?.focus();
        void run('ImportModel', []);
      } }, 'Install from ZIP…')),
      h('button', { class: 'setup-open', onclick: () => {
        hidden = true;
        close();
        openSettings();
        const section = document.getElementById('settings-models');
        section?.scrollIntoView({ block: 'start' });
        section?.querySelector<HTMLElement>('h2')?.focus();
      } }, 'Choose a model…'),
      h('span', { class: 'spacer' }),
      h('button', { class: 'setup-dismiss', onclick: () => {
        prefs.dismissModelSetup();
        close();
        document.querySelector<HTMLElement>('main h1')?.focus();
      } }, 'Don’t ask again')));
  models.subscribe((status) => {
    // A build that cannot verify packs could not install one either.
    const wanted = status !== null && status.configured && !status.pack && !hidden && !prefs.modelSetupDismissed();
    if (!wanted) {
      close();
      return;
    }
    if (banner) return;
    const main = document.querySelector('.content main');
    if (!main) return;
    banner = build((status.downloadable ?? []).length > 0);
    main.before(banner);
  });
}

// Once a model pack has installed, a library with photos not yet indexed is
// offered its indexing at once: without it, search, sorting and review
// leave those photos out.
export function offerIndexing(): void {
  let banner: HTMLElement | null = null;
  // A model job ended well and the models have not been looked at since.
  let installed = false;
  const close = () => {
    banner?.remove();
    banner = null;
  };
  summary.subscribe((job) => {
    if (job && (job.kind === 'model' || job.kind === 'model-download') && job.state === 'completed') installed = true;
  });
  jobs.subscribe(() => {
    if (runningJob()) close();
  });
  models.subscribe((status) => {
    if (!installed || !status) return;
    installed = false;
    const waiting = status.ready - status.indexed;
    if (!status.pack || waiting <= 0 || runningJob()) return;
    const main = document.querySelector('.content main');
    if (!main) return;
    close();
    const later = h('button', { class: 'index-later', onclick: () => {
      close();
      document.querySelector<HTMLElement>('main h1')?.focus();
    } }, 'Later');
    banner = h('section', { class: 'card model-setup', id: 'index-offer', 'aria-label': 'Index the library' },
      h('h2', {}, 'Index the library now?'),
      h('p', {}, `The model is installed. ${photosText(waiting)} ${waiting === 1 ? 'is' : 'are'} not indexed yet; `
        + 'search, sorting and review find photos only once they are.'),
      h('div', { class: 'row' },
        guard(h('button', { class: 'primary index-now', onclick: async () => {
          if ((await run('Reindex', [])) !== undefined) close();
        } }, 'Index now')),
        later));
    main.before(banner);
  });
}
