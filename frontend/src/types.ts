// Records of the service, as the bridge sends them.

export interface Job {
  id: string;
  kind: string;
  state: 'running' | 'completed' | 'partial' | 'failed' | 'cancelled' | 'interrupted';
  total: number;
  processed: number;
  failed: number;
  detail: string;
  started: number;
  ended?: number;
}

export interface Root {
  id: string;
  path: string;
  individual: boolean;
  available: boolean;
}

export interface Metadata {
  width: number;
  height: number;
  make?: string;
  camera?: string;
  lens?: string;
  captured?: string;
  iso?: number;
  aperture?: number;
  exposure?: number;
  focalLength?: number;
  latitude?: number;
  longitude?: number;
}

export interface Photo {
  id: string;
  name: string;
  size: number;
  status: 'ready' | 'unreadable' | 'unavailable';
  problem?: string;
  present: boolean;
  category: string;
  categoryName: string;
  manual: boolean;
  distance?: number;
  metadata: Metadata;
  processed: number;
}

export interface Page {
  photos: Photo[] | null;
  total: number;
}

export interface Filter {
  category: string;
  album: string;
  name: string;
  tags: string[] | null;
  allTags: boolean;
  sort: string;
  offset: number;
  limit: number;
  runId: string;
  outcome: string;
  runCategory: string;
}

export function emptyFilter(): Filter {
  return { category: '', album: '', name: '', tags: null, allTags: false, sort: 'recent', offset: 0, limit: 60,
    runId: '', outcome: '', runCategory: '' };
}
