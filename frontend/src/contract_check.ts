// Checked by the page's build, never bundled: each golden record of the
// bridge (desktop/contract/*.json, which the service's tests encode) must
// have the page's type, with no key the type does not know. A renamed,
// missing or extra key fails `tsc`.
import filter from '../../desktop/contract/filter.json';
import job from '../../desktop/contract/job.json';
import modelStatus from '../../desktop/contract/model_status.json';
import page from '../../desktop/contract/page.json';
import photo from '../../desktop/contract/photo.json';
import photoDetail from '../../desktop/contract/photo_detail.json';
import photoUnreadable from '../../desktop/contract/photo_unreadable.json';
import root from '../../desktop/contract/root.json';
import type { Filter, Job, ModelStatus, Page, Photo, PhotoDetail, Root } from './types';

// JSON modules widen texts to string; compare shapes, not literal values.
type Wire<T> = T extends string ? string
  : T extends readonly (infer U)[] ? Wire<U>[]
  : T extends object ? { [K in keyof T]: Wire<T[K]> }
  : T;

// Maps every key the expected type does not have to never, at any depth.
type NoExtraKeys<A, E> = A extends readonly (infer AU)[]
  ? (NonNullable<E> extends readonly (infer EU)[] ? NoExtraKeys<AU, EU>[] : never)
  : A extends object
    ? { [K in keyof A]: K extends keyof NonNullable<E> ? NoExtraKeys<A[K], NonNullable<E>[K]> : never }
    : A;

function record<E>() {
  return <A extends Wire<E>>(value: A & NoExtraKeys<A, Wire<E>>): A => value;
}

export const checked = [
  record<Filter>()(filter),
  record<Job>()(job),
  record<ModelStatus>()(modelStatus),
  record<Page>()(page),
  record<Photo>()(photo),
  record<Photo>()(photoUnreadable),
  record<PhotoDetail>()(photoDetail),
  record<Root>()(root),
];
