import { bridge } from './bridge';
import { isRecord } from '../lib/hasOwn';
import type { ApiResponse } from './types';

/** The failure of every service call: message and code are the service's error code. */
export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly data: Record<string, unknown>;

  constructor(status: number, code: string, data: Record<string, unknown> = {}) {
    super(code);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.data = data;
  }
}

function errorWord(data: unknown): string | undefined {
  return isRecord(data) && typeof data.error === 'string' ? data.error : undefined;
}

/** Turns the host's reply into the body, or throws the matching ApiError. */
export function unwrapApiReply<T = unknown>(reply: ApiResponse): T {
  if (!isRecord(reply) || typeof reply.status !== 'number') throw new ApiError(0, 'network', {});
  const { status, data } = reply;
  if (status === 0) throw new ApiError(0, errorWord(data) ?? 'network', {});
  if (status < 200 || status >= 300) {
    const code = errorWord(data) ?? (status === 401 ? 'unauthorized' : 'default');
    throw new ApiError(status, code, isRecord(data) ? data : {});
  }
  return (data ?? null) as T;
}

export interface ApiOptions {
  method?: string;
  json?: unknown;
}

/** One call of the service's API through the host. */
export async function apiFetch<T = unknown>(path: string, options: ApiOptions = {}): Promise<T> {
  const given = options.method ?? 'GET';
  const method = options.json !== undefined && given === 'GET' ? 'POST' : given;
  let reply: ApiResponse;
  try {
    reply = await bridge.api(method, path, options.json ?? null);
  } catch {
    throw new ApiError(0, 'network', {});
  }
  return unwrapApiReply<T>(reply);
}

/** A multipart upload of one local file through the host, answered like apiFetch. */
export async function apiUploadFile<T = unknown>(
  path: string,
  field: string,
  filePath: string,
  fields?: Record<string, string>,
): Promise<T> {
  let reply: ApiResponse;
  try {
    reply = await bridge.upload(path, field, filePath, fields ?? {});
  } catch {
    throw new ApiError(0, 'network', {});
  }
  return unwrapApiReply<T>(reply);
}
