import { guard, run } from '../kit/busy';
import { command } from '../service/commands';
import { append, clear, h, keepingFocus } from '../kit/dom';
import { jobs, onRefresh, runningJob, summary } from '../service/jobs';
import { numberText, sizeText, summaryText, tone } from '../kit/labels';
import { errorText, showError } from '../kit/notices';
import type { Scope } from '../kit/scope';
import { Store } from '../kit/store';
import type { ModelStatus } from '../service/types';
import './settings_models.css';

// The model state as the service last reported it; null until the first
// answer. Every full refresh reloads it, so it follows installs, switches
// and indexing as their jobs end.
export const models = new Store<ModelStatus | null>(null);

export async function loadModels(): Promise<void> {
  models.set(await command('Models', []));
}
onRefresh(loadModels);

// A reload a view asks for itself: its failure is shown.
async function reload(): Promise<void> {
  try {
    await loadModels();
  } catch (err) {
    showError(errorText(err));
  }
}

// The jobs this section starts and reports on. Their progress shows in the
// settings' own job line, right above this section.
const modelKinds = ['model', 'model-download', 'index'] as const;

// The name of a model family as the program lists it; the ID when unknown.
function familyName(status: ModelStatus, id: string): string {
  return status.models?.find((m) => m.id === id)?.name ?? id;
}

const shortId = (id: string) => `${id.slice(0, 12)}…`;

function activeLine(status: ModelStatus): HTMLElement {
  const el = h('div', { class: 'model-active', id: 'model-active' });
  if (status.pack) {
    el.append(h('p', {}, 'Active model: ', h('strong', { class: 'model-name' }, familyName(status, status.active)),
      ' ', h('span', { class: 'hint model-id', title: status.pack }, shortId(status.pack))));
  } else {
    el.append(h('p', { class: 'model-none' }, 'No model is active. Install or download one to search, sort and review photos by what they show.'));
  }
  if (status.error) el.append(h('p', { class: 'model-error', role: 'alert' }, 'The saved model could not be loaded: ', status.error));
  if (!status.configured) {
    el.append(h('p', { class: 'hint model-untrusted' }, 'This build trusts no model signing key, so it cannot verify, '
      + 'install, download or use model packs. Build it with the public key of the packs you use '
      + '(VELLORA_PACK_PUBLIC_KEY).'));
  }
  return el;
}

// While the library is being indexed the counts come from the job, which
// moves with every photo; the models' own counts change when it ends.
function coverage(status: ModelStatus): HTMLElement {
  // Without an active model there is nothing to index with: the button
  // stays off instead of starting a job that can only fail.
  const reindex = h('button', { id: 'reindex', onclick: () => void run('Reindex', []) }, 'Re-index library');
  if (status.pack) guard(reindex);
  else reindex.disabled = true;
  const indexing = runningJob();
  const live = status.pack && indexing?.kind === 'index' && indexing.total > 0 ? indexing : null;
  const text = live ? `Indexing: ${numberText(live.processed)} of ${numberText(live.total)} photos`
    : status.pack ? `${numberText(status.indexed)} of ${numberText(status.ready)} photos indexed`
    : 'Photos are indexed once a model is active.';
  return h('div', { class: 'model-coverage', id: 'model-coverage' },
    h('div', { class: 'row' }, h('span', { class: 'coverage-text' }, text), h('span', { class: 'spacer' }), reindex),
    live ? h('progress', { class: 'job-bar', max: live.total, value: live.processed })
      : status.pack ? h('progress', { class: 'job-bar', max: Math.max(1, status.ready), value: status.indexed }) : null);
}

function installed(status: ModelStatus, scope: Scope): HTMLElement {
  const list = h('ul', { class: 'list', id: 'model-list' });
  const packs = status.installed ?? [];
  if (packs.length === 0) list.append(h('li', { class: 'hint' }, 'No model packs installed.'));
  for (const p of packs) {
    const active = p.id === status.pack;
    list.append(h('li', { class: active ? 'active' : '', dataset: { id: p.id, kind: p.kind } },
      h('span', { class: 'item-text' },
        h('span', { class: 'model-name' }, familyName(status, p.kind),
          active ? h('span', { class: 'badge active-badge' }, 'Active') : null),
        h('span', { class: 'hint', title: p.id }, shortId(p.id), ' · ', sizeText(p.bytes))),
      h('span', { class: 'actions' },
        active || !status.configured ? null : guard(h('button', { class: 'use', 'aria-label': `Use ${familyName(status, p.kind)} ${shortId(p.id)}`,
          onclick: () => void run('UseModel', [p.id]) }, 'Use')),
        guard(h('button', { class: 'remove', 'aria-label': `Remove ${familyName(status, p.kind)} ${shortId(p.id)}`,
          onclick: async () => {
          const what = active ? 'the active model; search and review stop until another one is active' : 'this model pack';
          if (!confirm(`Remove ${familyName(status, p.kind)} (${shortId(p.id)})? This deletes ${what}.`)) return;
          if ((await run('RemoveModel', [p.id])) !== undefined && !scope.disposed) await reload();
        } }, 'Remove')))));
  }
  return list;
}

function downloads(status: ModelStatus): HTMLElement | null {
  const ids = status.downloadable ?? [];
  // A build that trusts no signing key could install no download.
  if (ids.length === 0 || !status.configured) return null;
  const list = h('ul', { class: 'list', id: 'model-downloads' });
  for (const id of ids) {
    const d = status.downloads?.[id];
    const partial = d && d.received > 0 && d.received < d.bytes;
    const facts: string[] = [];
    facts.push(d ? `${sizeText(d.bytes)} download` : 'From the Vellora model server');
    if (partial) facts.push(`${sizeText(d.received)} of ${sizeText(d.bytes)} downloaded`);
    const short = d && d.available < d.required;
    const label = partial ? 'Resume download' : 'Download';
    const button = h('button', { class: 'download', 'aria-label': `${label} ${familyName(status, id)}`,
      onclick: () => void run('DownloadModel', [id]) }, label);
    if (status.configured) guard(button);
    else button.disabled = true;
    list.append(h('li', { dataset: { id } },
      h('span', { class: 'item-text' },
        h('span', { class: 'model-name' }, familyName(status, id)),
        h('span', { class: 'hint' }, facts.join(' · '),
          short ? h('span', { class: 'model-space' }, ` · needs ${sizeText(d.required)} free, ${sizeText(d.available)} available`) : null),
        partial ? h('progress', { class: 'job-bar', max: d.bytes, value: d.received }) : null),
      h('span', { class: 'actions' }, button)));
  }
  return h('div', { class: 'model-downloads' }, h('h3', {}, 'Download a released model'), list);
}

export function modelsSection(scope: Scope): HTMLElement | null {
  const body = h('div', { class: 'models-body' }, h('p', { class: 'hint' }, 'Loading models…'));
  const summaryLine = h('p', { class: 'summary', id: 'models-summary', hidden: true });
  const install = guard(h('button', { id: 'install-model', onclick: () => void run('ImportModel', []) }, 'Install from ZIP…'));
  const render = () => {
    const status = models.get();
    if (!status) return;
    keepingFocus(body, () => {
      clear(body);
      append(body, [activeLine(status), coverage(status),
        h('h3', {}, 'Installed'), installed(status, scope), downloads(status)]);
    });
    install.hidden = !status.configured;
  };
  // The newest job's summary, when it is one of this section's.
  const showSummary = () => {
    const ended = summary.get();
    const ours = ended && (modelKinds as readonly string[]).includes(ended.kind);
    summaryLine.hidden = !ours;
    summaryLine.textContent = ours ? summaryText(ended) : '';
    summaryLine.className = `summary ${ours ? tone(ended) : ''}`;
  };
  scope.watch(models, render);
  // The coverage line follows an indexing job as it goes.
  let following = false;
  scope.watch(jobs, () => {
    const now = runningJob()?.kind === 'index';
    if (now || following) {
      const status = models.get();
      const old = body.querySelector('#model-coverage');
      if (status && old) keepingFocus(body, () => old.replaceWith(coverage(status)));
    }
    following = now;
  });
  scope.watch(summary, showSummary);
  render();
  showSummary();
  void reload();
  return h('section', { class: 'card', id: 'settings-models' },
    h('div', { class: 'row' }, h('h2', { tabindex: -1 }, 'Local models'), h('span', { class: 'spacer' }), install),
    h('p', { class: 'hint' }, 'Signed CLIP or SigLIP 2 model packs. Search, sorting and review compare the photos through the active one.'),
    summaryLine, body);
}
