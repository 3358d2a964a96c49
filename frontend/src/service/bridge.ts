// The bridge client: calls a bound method of the service by name with JSON
// arguments and returns a promise of its result. Inside the desktop window
// calls travel as WebKit script messages; in a browser tab they are POSTed
// to /bridge/call. Aborting the signal cancels the call in the service.

export class BridgeError extends Error {}
// The call never reached the service (browser mode, service gone).
export class ServiceUnreachable extends BridgeError {}

interface WebKitHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { vellora?: WebKitHandler } };
  }
}

type Transport = (method: string, args: unknown[], signal?: AbortSignal) => Promise<unknown>;

let nextId = 1;

function abortError(): DOMException {
  return new DOMException('the call was cancelled', 'AbortError');
}

const webkitTransport = (handler: WebKitHandler): Transport => (method, args, signal) => {
  if (signal?.aborted) return Promise.reject(abortError());
  const id = nextId++;
  return new Promise((resolve, reject) => {
    const onAbort = () => {
      handler.postMessage({ cancel: id }).catch(() => undefined);
      reject(abortError());
    };
    signal?.addEventListener('abort', onAbort, { once: true });
    handler.postMessage({ id, method, args }).then(
      (text) => {
        signal?.removeEventListener('abort', onAbort);
        resolve(JSON.parse(String(text)));
      },
      (err: unknown) => {
        signal?.removeEventListener('abort', onAbort);
        reject(new BridgeError(err instanceof Error ? err.message : String(err)));
      },
    );
  });
};

const httpTransport: Transport = async (method, args, signal) => {
  let response: Response;
  try {
    response = await fetch('/bridge/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ method, args }),
      signal,
      credentials: 'same-origin',
    });
  } catch (err) {
    if (signal?.aborted) throw abortError();
    throw new ServiceUnreachable('the service is not answering');
  }
  if (!response.ok) throw new BridgeError(`the service refused the call (${response.status})`);
  const answer = (await response.json()) as { result?: unknown; error?: string };
  if (answer.error !== undefined) throw new BridgeError(answer.error);
  return answer.result ?? null;
};

export function inWindow(): boolean {
  return window.webkit?.messageHandlers?.vellora !== undefined;
}

function transport(): Transport {
  const handler = window.webkit?.messageHandlers?.vellora;
  return handler ? webkitTransport(handler) : httpTransport;
}

export function call<T = unknown>(method: string, args: unknown[] = [], signal?: AbortSignal): Promise<T> {
  return transport()(method, args, signal) as Promise<T>;
}

export function isAbort(err: unknown): boolean {
  return err instanceof DOMException && err.name === 'AbortError';
}

// The two events of the service.
export type EventName = 'import-error' | 'categorize-pick';
type Listener = (data: unknown) => void;
const listeners = new Map<EventName, Listener[]>();

export function on(name: EventName, listener: Listener): void {
  const list = listeners.get(name) ?? [];
  list.push(listener);
  listeners.set(name, list);
}

function deliver(name: string, data: unknown): void {
  for (const l of listeners.get(name as EventName) ?? []) l(data);
}

// Starts receiving events: dispatched into the window by the desktop shell,
// or streamed from /bridge/events in a browser tab.
export function listen(): void {
  if (inWindow()) {
    window.addEventListener('vellora-event', (e) => {
      const detail = (e as CustomEvent<{ name: string; data: unknown }>).detail;
      deliver(detail.name, detail.data);
    });
    return;
  }
  const source = new EventSource('/bridge/events');
  for (const name of ['import-error', 'categorize-pick'] as const) {
    source.addEventListener(name, (e) => deliver(name, JSON.parse((e as MessageEvent<string>).data)));
  }
}
