// The operation table every screen calls. Each operation names its native command,
// builds exactly the argument object that command reads (records refuse unknown keys)
// and reshapes the few replies the screens want in another form.
import { listen } from './bridge';
import type { EventName } from './bridge';
import { toChatMessage } from './chat';
import { invokeCommand, isNativeHost } from './commands';
import type {
  Action,
  ChatHistoryPage,
  ChatMessage,
  CodePurpose,
  ConversationsResult,
  CrashPreview,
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

function reshapeFriends(reply: unknown): FriendsResult {
  const record = recordOf(reply);
  return {
    items: listOf(record.items).map((value) => {
      const friend = recordOf(value);
      return { ...friend, status: friend.presence } as FriendsResult['items'][number];
    }),
    requests: listOf(record.requests).map((value) => {
      const request = recordOf(value);
      const incoming = request.direction === 'incoming';
      return {
        id: request.id as string,
        username: (incoming ? request.sender_username : request.recipient_username) as string,
        direction: request.direction as string,
      };
    }),
  };
}

function reshapeConversations(reply: unknown): ConversationsResult {
  return {
    items: listOf(recordOf(reply).items).map((value) => {
      const conversation = recordOf(value);
      return {
        id: conversation.peer_id as string,
        name: conversation.username as string,
        unread: conversation.unread as number,
      };
    }),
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
async function query(resource: Resource): Promise<unknown>;
async function query(resource: Resource): Promise<unknown> {
  const reply = await invokeCommand('api_get', { resource });
  if (resource === 'friends') return reshapeFriends(reply);
  if (resource === 'conversations') return reshapeConversations(reply);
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
