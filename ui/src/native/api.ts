// The operation table every screen calls. Each operation names its native command,
// builds exactly the argument object that command reads (records refuse unknown keys),
// reshapes the few replies the screens want in another form and reads every list reply
// into the checked shape its screen renders.
import { listen } from './bridge';
import type { EventName } from './bridge';
import { readChatMessage } from './chat';
import { CommandError, GENERIC_REFUSAL_TEXT, invokeCommand, isNativeHost } from './commands';
import { asUser } from '../state/user';
import type {
  Action,
  BlocksResult,
  ChatHistoryPage,
  ChatMessage,
  CodePurpose,
  ConversationsResult,
  CrashPreview,
  DevicesResult,
  DiagnosticsResult,
  FriendsResult,
  LaunchPreferences,
  MicrosoftBegin,
  MicrosoftLinkResult,
  NativeStatus,
  NewsItem,
  NewsResult,
  OperationSnapshot,
  OrdersResult,
  PageServer,
  Product,
  RealtimeEvent,
  Resource,
  SkinModel,
  SkinRecord,
  StoreResult,
  UpdateChannel,
  UpdateInfo,
  User,
} from './types';

type Row = Record<string, unknown>;

// Every list the page shows is read here, one reader per resource, so that no reply reaches a
// screen in a shape it cannot render: a row that is not a record, or lacks what the page needs
// to show it, is left out and the rest of the list is shown. A reply that is not the record it
// should be, or whose list is something else, is a broken reply: it fails with a clear text and
// the lists on screen stay as they were, rather than being emptied as if the project had said so.
// Texts the page shows are texts (or the placeholder), never whatever the project sent in their place.

export const REPLY_UNREADABLE_TEXT = 'Лаунчер прислал ответ неожиданной формы.';

function isRow(value: unknown): value is Row {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function recordOf(value: unknown): Row {
  if (!isRow(value)) throw new Error(REPLY_UNREADABLE_TEXT);
  return value;
}

/** A reply's list: a missing one reads as empty, one of another kind is a broken reply. */
function listOf(value: unknown): unknown[] {
  if (value === undefined || value === null) return [];
  if (!Array.isArray(value)) throw new Error(REPLY_UNREADABLE_TEXT);
  return value;
}

/** The records of a list; anything else in it, or a list that is none, gives nothing. */
function recordsOf(list: unknown): Row[] {
  return Array.isArray(list) ? list.filter(isRow) : [];
}

function idOf(row: Row, key: string): string | null {
  const id = row[key];
  return typeof id === 'string' && id !== '' ? id : null;
}

/**
 * The rows of a list the page can show: each record with a text id at `key`, read by `read`,
 * which leaves a row out by giving null. The one row reader of every list below.
 */
function rowsOf<T>(list: unknown, read: (row: Row, id: string) => T | null, key = 'id'): T[] {
  const rows: T[] = [];
  for (const row of recordsOf(list)) {
    const id = idOf(row, key);
    const shown = id === null ? null : read(row, id);
    if (shown !== null) rows.push(shown);
  }
  return rows;
}

/** The name the page shows for a player whose reply row carries none (a deleted account). */
export const PLAYER_PLACEHOLDER = 'Игрок';

function nameOf(value: unknown): string {
  return typeof value === 'string' && value.trim() !== '' ? value : PLAYER_PLACEHOLDER;
}

function textOrNull(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function textOr(value: unknown, fallback: string): string {
  return typeof value === 'string' ? value : fallback;
}

/** A text the page shows as a row's title; a row without one has nothing to show. */
function titleOf(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value : null;
}

function numberOrNull(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

function amountOf(value: unknown): number | null {
  return Number.isSafeInteger(value) ? (value as number) : null;
}

function readServer(server: Row, id: string): PageServer | null {
  const name = titleOf(server.name);
  if (name === null) return null;
  return {
    ...server,
    id,
    name,
    description: textOrNull(server.description) ?? undefined,
    mode: textOrNull(server.mode) ?? undefined,
    minecraft_version: textOrNull(server.minecraft_version) ?? undefined,
    status: textOr(server.status, ''),
    maintenance: server.maintenance === true,
    players: numberOrNull(server.players_online),
    max_players: numberOrNull(server.players_max),
    ping_ms: numberOrNull(server.latency_ms),
  };
}

/** The servers of a "list_servers" reply, or of the offline snapshot. */
export function readServers(list: unknown): PageServer[] {
  return rowsOf(list, readServer);
}

function readNewsItem(item: Row, id: string): NewsItem | null {
  const title = titleOf(item.title);
  if (title === null) return null;
  return {
    ...item,
    id,
    title,
    summary: textOr(item.summary, ''),
    body: textOrNull(item.body) ?? undefined,
    published_at: textOr(item.published_at, ''),
    pinned: item.pinned === true,
  };
}

/** The news rows of a "news" reply, or of the offline snapshot. */
export function readNews(list: unknown): NewsItem[] {
  return rowsOf(list, readNewsItem);
}

function readProduct(product: Row, id: string): Product | null {
  const name = titleOf(product.name);
  const price = amountOf(product.price_minor);
  const currency = titleOf(product.currency);
  if (name === null || price === null || currency === null) return null;
  const grantRank = textOrNull(product.grant_rank);
  const grantBalance = numberOrNull(product.grant_balance);
  return {
    id,
    kind: textOr(product.kind, ''),
    name,
    description: textOrNull(product.description),
    price_minor: price,
    currency,
    ...(grantRank !== null && { grant_rank: grantRank }),
    ...(grantBalance !== null && { grant_balance: grantBalance }),
  };
}

function reshapeStore(reply: unknown): StoreResult {
  const store = recordOf(reply);
  return {
    enabled: store.enabled === true,
    checkout_available: store.checkout_available === true,
    providers: rowsOf(listOf(store.providers), (provider, id) => {
      const title = titleOf(provider.title);
      return title === null ? null : { id, title };
    }),
    items: rowsOf(listOf(store.items), readProduct),
  };
}

function reshapeOrders(reply: unknown): OrdersResult {
  return {
    items: rowsOf(listOf(recordOf(reply).items), (order, id) => {
      const total = amountOf(order.total_minor);
      const currency = titleOf(order.currency);
      if (total === null || currency === null) return null;
      return {
        id,
        product: textOrNull(order.product),
        created_at: textOr(order.created_at, ''),
        total_minor: total,
        currency,
        status: textOr(order.status, ''),
      };
    }),
  };
}

function reshapeFriends(reply: unknown): FriendsResult {
  const record = recordOf(reply);
  return {
    items: rowsOf(listOf(record.items), (friend, id) => ({
      ...friend,
      id,
      username: nameOf(friend.username),
      presence: textOrNull(friend.presence) ?? undefined,
      status: textOrNull(friend.presence) ?? undefined,
      server_name: textOrNull(friend.server_name),
    })),
    requests: rowsOf(listOf(record.requests), (request, id) => {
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
      listOf(recordOf(reply).items),
      (conversation, id) => {
        const unread = conversation.unread;
        return { id, name: nameOf(conversation.username), unread: Number.isSafeInteger(unread) && (unread as number) > 0 ? (unread as number) : 0 };
      },
      'peer_id',
    ),
  };
}

function reshapeBlocks(reply: unknown): BlocksResult {
  return { items: rowsOf(listOf(recordOf(reply).items), (blocked, id) => ({ ...blocked, id, username: nameOf(blocked.username) })) };
}

function reshapeDevices(reply: unknown): DevicesResult {
  return {
    items: rowsOf(listOf(recordOf(reply).items), (device, id) => ({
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

// A message whose id does not read still fails the whole page (readChatMessage): the player is told
// to reload the conversation rather than shown it with a message missing. One whose body is no text
// is left out, as any other row the page cannot show.
function reshapeChatHistory(reply: unknown): ChatHistoryPage {
  const record = recordOf(reply);
  // The project lists newest first; the page shows oldest first. The reply's own list stays as it was.
  const items = recordsOf(listOf(record.items)).reverse();
  const cursor = record.next_cursor;
  return {
    items: items.map(readChatMessage).filter((message): message is ChatMessage => message !== null),
    next_cursor: typeof cursor === 'string' || typeof cursor === 'number' ? cursor : null,
  };
}

/**
 * The account's skin: the native side passes on whatever the project keeps, so a reply that is
 * no record with the skin's text is no skin, the same for every screen that shows it.
 */
export function readSkin(reply: unknown): SkinRecord | null {
  return isRow(reply) && typeof reply.png_base64 === 'string' && reply.png_base64 !== '' ? (reply as SkinRecord) : null;
}

async function query(resource: 'friends'): Promise<FriendsResult>;
async function query(resource: 'conversations'): Promise<ConversationsResult>;
async function query(resource: 'blocks'): Promise<BlocksResult>;
async function query(resource: 'devices'): Promise<DevicesResult>;
async function query(resource: 'news'): Promise<NewsResult>;
async function query(resource: 'store'): Promise<StoreResult>;
async function query(resource: 'orders'): Promise<OrdersResult>;
async function query(resource: Resource): Promise<unknown>;
async function query(resource: Resource): Promise<unknown> {
  const reply = await invokeCommand('api_get', { resource });
  switch (resource) {
    case 'friends':
      return reshapeFriends(reply);
    case 'conversations':
      return reshapeConversations(reply);
    case 'blocks':
      return reshapeBlocks(reply);
    case 'devices':
      return reshapeDevices(reply);
    case 'news':
      return { items: readNews(listOf(recordOf(reply).items)) };
    case 'store':
      return reshapeStore(reply);
    case 'orders':
      return reshapeOrders(reply);
    default:
      return reply;
  }
}

async function action(name: 'chat_history', payload: unknown): Promise<ChatHistoryPage>;
/** The message the project stored, or null when its answer shows no text for it. */
async function action(name: 'chat_send', payload: unknown): Promise<ChatMessage | null>;
async function action(name: Action, payload: unknown): Promise<unknown>;
async function action(name: Action, payload: unknown): Promise<unknown> {
  const reply = await invokeCommand('api_action', { action: name, payload });
  if (name === 'chat_history') return reshapeChatHistory(reply);
  if (name === 'chat_send') return readChatMessage(reply);
  return reply;
}

async function subscribe<T>(name: EventName, handler: (payload: T) => void): Promise<() => void> {
  if (!isNativeHost()) return () => {};
  return listen(name, (payload) => handler(payload as T));
}

/** A sign-in's answer is the account it signed in: any other answer fails, never a session of nobody. */
async function signedInUser(reply: Promise<unknown>): Promise<User> {
  const user = asUser(await reply);
  if (user === null) throw new CommandError(GENERIC_REFUSAL_TEXT, '');
  return user;
}

export const LauncherApi = {
  present: (): boolean => isNativeHost(),
  status: async (): Promise<NativeStatus> => (await invokeCommand('native_status')) as NativeStatus,
  restore: async (): Promise<User | null> => (await invokeCommand('restore_session')) as User | null,
  login: (identifier: string, password: string): Promise<User> =>
    signedInUser(invokeCommand('authenticate_project', { request: { identifier, password } })),
  register: (username: string, email: string, password: string): Promise<User> =>
    signedInUser(invokeCommand('register_project', { request: { username, email, password } })),
  logout: (): Promise<unknown> => invokeCommand('logout'),
  servers: async (): Promise<PageServer[]> => readServers(listOf(recordOf(await invokeCommand('list_servers')).items)),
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
  skin: async (): Promise<SkinRecord | null> => readSkin(await invokeCommand('get_skin')),
  uploadSkin: (model: SkinModel, pngBase64: string): Promise<unknown> =>
    invokeCommand('upload_skin', { request: { model, pngBase64 } }),
  deleteSkin: (): Promise<unknown> => invokeCommand('delete_skin'),
  diagnostics: async (): Promise<DiagnosticsResult> => recordOf(await invokeCommand('run_diagnostics')),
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
