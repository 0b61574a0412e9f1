// The operation table every screen calls. Each operation names its native command,
// builds exactly the argument object that command reads (records refuse unknown keys)
// and reshapes the few replies the screens want in another form.
import { listen } from './bridge';
import type { EventName } from './bridge';
import { toChatMessage } from './chat';
import { invokeCommand, isNativeHost } from './commands';
import type {
  Action,
  BlocksResult,
  ChatHistoryPage,
  ChatMessage,
  CodePurpose,
  ConversationsResult,
  CrashPreview,
  DevicesResult,
  FriendsResult,
  LaunchPreferences,
  MicrosoftBegin,
  MicrosoftLinkResult,
  NativeStatus,
  OperationSnapshot,
  PageServer,
  RealtimeEvent,
  Resource,
  Server,
  SkinModel,
  SkinRecord,
  UpdateChannel,
  UpdateInfo,
  User,
  WireChatMessage,
} from './types';

export const REPLY_UNREADABLE_TEXT = 'Лаунчер прислал ответ неожиданной формы.';

type Row = Record<string, unknown>;

function recordOf(value: unknown): Row {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new Error(REPLY_UNREADABLE_TEXT);
  return value as Row;
}

// A list member that is missing reads as empty; one of another type is a broken reply.
function listOf(value: unknown): unknown[] {
  if (value === undefined || value === null) return [];
  if (!Array.isArray(value)) throw new Error(REPLY_UNREADABLE_TEXT);
  return value;
}

function toPageServer(value: unknown): PageServer {
  const server = recordOf(value) as Server;
  return {
    ...server,
    players: server.players_online ?? null,
    max_players: server.players_max ?? null,
    ping_ms: server.latency_ms ?? null,
  };
}

/** The name the page shows for a player whose reply row carries none (a deleted account). */
export const PLAYER_PLACEHOLDER = 'Игрок';

// One checked shape per community resource: a row the page cannot name (no id) is left out, a
// name that is missing or not text reads as the placeholder, and the rest of the list is shown.
// A list the reply does not hold at all still fails the reply (listOf), as before.
function idOf(row: unknown, key = 'id'): string | null {
  if (row === null || typeof row !== 'object' || Array.isArray(row)) return null;
  const id = (row as Row)[key];
  return typeof id === 'string' && id !== '' ? id : null;
}

function nameOf(value: unknown): string {
  return typeof value === 'string' && value.trim() !== '' ? value : PLAYER_PLACEHOLDER;
}

function textOrNull(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

/** The rows of a list that carry an id, each read by `read` (given the row and that id). */
function rowsOf<T>(list: unknown, read: (row: Row, id: string) => T, key = 'id'): T[] {
  const rows: T[] = [];
  for (const value of listOf(list)) {
    const id = idOf(value, key);
    if (id !== null) rows.push(read(value as Row, id));
  }
  return rows;
}

function reshapeFriends(reply: unknown): FriendsResult {
  const record = recordOf(reply);
  return {
    items: rowsOf(record.items, (friend, id) => ({
      ...friend,
      id,
      username: nameOf(friend.username),
      presence: textOrNull(friend.presence) ?? undefined,
      status: textOrNull(friend.presence) ?? undefined,
      server_name: textOrNull(friend.server_name),
    })),
    requests: rowsOf(record.requests, (request, id) => {
      const incoming = request.direction === 'incoming';
      return {
        id,
        username: nameOf(incoming ? request.sender_username : request.recipient_username),
        direction: incoming ? 'incoming' : 'outgoing',
      };
    }),
  };
}

function reshapeConversations(reply: unknown): ConversationsResult {
  return {
    items: rowsOf(
      recordOf(reply).items,
      (conversation, id) => {
        const unread = conversation.unread;
        return { id, name: nameOf(conversation.username), unread: Number.isSafeInteger(unread) && (unread as number) > 0 ? (unread as number) : 0 };
      },
      'peer_id',
    ),
  };
}

// The blocks and the devices were always read leniently: a reply without a list shows none.
function looseItems(reply: unknown): unknown[] {
  const items = reply !== null && typeof reply === 'object' ? (reply as Row).items : undefined;
  return Array.isArray(items) ? items : [];
}

function reshapeBlocks(reply: unknown): BlocksResult {
  return { items: rowsOf(looseItems(reply), (blocked, id) => ({ ...blocked, id, username: nameOf(blocked.username) })) };
}

function reshapeDevices(reply: unknown): DevicesResult {
  return {
    items: rowsOf(looseItems(reply), (device, id) => ({
      ...device,
      id,
      // A device is named by the launcher that signed it in; one without a name is still listed.
      name: typeof device.name === 'string' ? device.name : '',
      os: textOrNull(device.os) ?? undefined,
      last_seen_at: textOrNull(device.last_seen_at) ?? undefined,
      current: device.current === true,
      revoked_at: textOrNull(device.revoked_at),
    })),
  };
}

function reshapeChatHistory(reply: unknown): ChatHistoryPage {
  const record = recordOf(reply);
  // The project lists newest first; the page shows oldest first. The reply's own list stays as it was.
  const items = listOf(record.items).slice().reverse();
  return {
    items: items.map((message) => toChatMessage(message as WireChatMessage)),
    next_cursor: (record.next_cursor ?? null) as ChatHistoryPage['next_cursor'],
  };
}

async function query(resource: 'friends'): Promise<FriendsResult>;
async function query(resource: 'conversations'): Promise<ConversationsResult>;
async function query(resource: 'blocks'): Promise<BlocksResult>;
async function query(resource: 'devices'): Promise<DevicesResult>;
async function query(resource: Resource): Promise<unknown>;
async function query(resource: Resource): Promise<unknown> {
  const reply = await invokeCommand('api_get', { resource });
  if (resource === 'friends') return reshapeFriends(reply);
  if (resource === 'conversations') return reshapeConversations(reply);
  if (resource === 'blocks') return reshapeBlocks(reply);
  if (resource === 'devices') return reshapeDevices(reply);
  return reply;
}

async function action(name: 'chat_history', payload: unknown): Promise<ChatHistoryPage>;
async function action(name: 'chat_send', payload: unknown): Promise<ChatMessage>;
async function action(name: Action, payload: unknown): Promise<unknown>;
async function action(name: Action, payload: unknown): Promise<unknown> {
  const reply = await invokeCommand('api_action', { action: name, payload });
  if (name === 'chat_history') return reshapeChatHistory(reply);
  if (name === 'chat_send') return toChatMessage(reply as WireChatMessage);
  return reply;
}

async function subscribe<T>(name: EventName, handler: (payload: T) => void): Promise<() => void> {
  if (!isNativeHost()) return () => {};
  return listen(name, (payload) => handler(payload as T));
}

export const LauncherApi = {
  present: (): boolean => isNativeHost(),
  status: async (): Promise<NativeStatus> => (await invokeCommand('native_status')) as NativeStatus,
  restore: async (): Promise<User | null> => (await invokeCommand('restore_session')) as User | null,
  login: async (identifier: string, password: string): Promise<User> =>
    (await invokeCommand('authenticate_project', { request: { identifier, password } })) as User,
  register: async (username: string, email: string, password: string): Promise<User> =>
    (await invokeCommand('register_project', { request: { username, email, password } })) as User,
  logout: (): Promise<unknown> => invokeCommand('logout'),
  servers: async (): Promise<PageServer[]> =>
    listOf(recordOf(await invokeCommand('list_servers')).items).map(toPageServer),
  query,
  action,
  play: (serverId: string, preferences: LaunchPreferences): Promise<unknown> =>
    invokeCommand('launch_game', {
      request: {
        serverId,
        memoryMb: preferences.memoryMb,
        width: preferences.width,
        height: preferences.height,
        fullscreen: preferences.fullscreen,
      },
    }),
  repair: (serverId: string): Promise<unknown> => invokeCommand('prepare_build', { request: { serverId } }),
  stop: (): Promise<unknown> => invokeCommand('stop_game'),
  checkUpdate: async (channel: UpdateChannel): Promise<UpdateInfo | null> =>
    (await invokeCommand('check_update', { channel })) as UpdateInfo | null,
  installUpdate: (channel: UpdateChannel): Promise<unknown> => invokeCommand('install_update', { channel }),
  cancel: (): Promise<unknown> => invokeCommand('cancel_operation'),
  setDownloads: (concurrency: number, limit: number): Promise<unknown> =>
    invokeCommand('set_download_settings', { request: { concurrency, limitKibPerSecond: limit } }),
  microsoftBegin: async (): Promise<MicrosoftBegin> => (await invokeCommand('microsoft_begin')) as MicrosoftBegin,
  microsoftComplete: async (): Promise<MicrosoftLinkResult> =>
    (await invokeCommand('microsoft_complete')) as MicrosoftLinkResult,
  microsoftCancel: (): Promise<unknown> => invokeCommand('microsoft_cancel'),
  microsoftUnlink: (): Promise<unknown> => invokeCommand('microsoft_unlink'),
  verifyCode: (purpose: CodePurpose, code: string): Promise<unknown> =>
    invokeCommand('verify_account_code', { request: { purpose, code } }),
  requestPasswordReset: (email: string): Promise<unknown> => invokeCommand('password_reset', { request: { email } }),
  resetPassword: (code: string, password: string): Promise<unknown> =>
    invokeCommand('password_reset', { request: { code, password } }),
  changePassword: (current: string, next: string): Promise<unknown> =>
    invokeCommand('change_password', { request: { current, new: next } }),
  resendVerification: (): Promise<unknown> => invokeCommand('resend_email_verification'),
  skin: async (): Promise<SkinRecord | null> => (await invokeCommand('get_skin')) as SkinRecord | null,
  uploadSkin: (model: SkinModel, pngBase64: string): Promise<unknown> =>
    invokeCommand('upload_skin', { request: { model, pngBase64 } }),
  deleteSkin: (): Promise<unknown> => invokeCommand('delete_skin'),
  diagnostics: async (): Promise<Record<string, string>> =>
    (await invokeCommand('run_diagnostics')) as Record<string, string>,
  crashPreview: async (): Promise<CrashPreview | null> =>
    (await invokeCommand('crash_preview')) as CrashPreview | null,
  sendCrashReport: (reportId: string, consent: boolean): Promise<unknown> =>
    invokeCommand('send_crash_report', { request: { reportId, consent } }),
  events: (handler: (snapshot: OperationSnapshot) => void): Promise<() => void> =>
    subscribe('launcher://state', handler),
  realtime: (handler: (event: RealtimeEvent) => void): Promise<() => void> =>
    subscribe('launcher://realtime', handler),
};

export type LauncherApiTable = typeof LauncherApi;
