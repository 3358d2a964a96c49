import { call } from './bridge';
import type { Filter, Job, ModelStatus, Page, PhotoDetail, Root } from './types';

// Every command the service registers, with its arguments in order and its
// result as the bridge delivers it (null for a command without a result).
// One member per line: the service's tests read this list.
export interface CommandMap {
  SaveNotices: { args: []; result: null };
  ChooseFolder: { args: []; result: Job | null };
  ChooseFiles: { args: []; result: Job | null };
  Rescan: { args: [sourceId: string]; result: Job };
  Resume: { args: [jobId: string]; result: Job };
  Cancel: { args: []; result: null };
  Jobs: { args: []; result: Job[] | null };
  Sources: { args: []; result: Root[] | null };
  ForgetSource: { args: [sourceId: string]; result: null };
  Relink: { args: [sourceId: string]; result: Job | null };
  LocateOriginal: { args: [photoId: string]; result: null };
  Browse: { args: [filter: Filter]; result: Page };
  Models: { args: []; result: ModelStatus };
  ImportModel: { args: []; result: Job | null };
  DownloadModel: { args: [model: string]; result: Job };
  UseModel: { args: [packId: string]; result: Job };
  RemoveModel: { args: [packId: string]; result: null };
  Reindex: { args: []; result: Job };
  LaunchPhoto: { args: []; result: string };
  CheckOriginal: { args: [photoId: string]; result: string };
  Reveal: { args: [photoId: string]; result: null };
  Detail: { args: [photoId: string]; result: PhotoDetail };
}

export type CommandName = keyof CommandMap;
export type Args<K extends CommandName> = CommandMap[K]['args'];
export type Result<K extends CommandName> = CommandMap[K]['result'];

// Calls a command of the service; aborting the signal cancels the call.
export function command<K extends CommandName>(name: K, args: Args<K>, signal?: AbortSignal): Promise<Result<K>> {
  return call<Result<K>>(name, args, signal);
}

// Commands that start a job and return it at once.
export const startsJob: ReadonlySet<CommandName> = new Set<CommandName>([
  'ChooseFolder', 'ChooseFiles', 'Rescan', 'Resume', 'Relink', 'ImportModel', 'DownloadModel', 'UseModel', 'Reindex',
]);
