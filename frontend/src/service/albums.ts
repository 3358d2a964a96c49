import { command } from './commands';
import { onRefresh } from './jobs';
import { Store } from '../kit/store';
import type { Album } from './types';

// The library's albums, reloaded with every full refresh and after every
// album change the page makes. Page thread only.
export const albums = new Store<Album[]>([]);

// A load that answers after a newer one started is dropped: it may predate
// the change the newer one was started for.
let newest = 0;
export async function loadAlbums(): Promise<void> {
  const mine = ++newest;
  const list = await command('Albums', []);
  if (mine === newest) albums.set(list ?? []);
}

// For the page's lifetime, not a view's: the refresh keeps the list current
// for every view that shows albums.
onRefresh(() => loadAlbums().catch(() => undefined));
