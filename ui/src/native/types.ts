// Records as the native side sends them, and the page forms the command layer hands out.
// The native side relays project replies that may carry further members; the index
// signatures keep them.

export type LaunchStateKey =
  | 'idle'
  | 'checking'
  | 'downloading'
  | 'preparing'
  | 'starting'
  | 'running'
  | 'exited'
  | 'crashed'
  | 'failed'
  | 'cancelled';

/** The payload of "launcher://state" and the `launch` member of the native status. */
export interface OperationSnapshot {
  state: LaunchStateKey | (string & {});
  completedBytes: number;
  totalBytes: number;
  bytesPerSecond?: number;
  etaSeconds?: number | null;
  message: string;
  code?: string | null;
  processId?: number | null;
}

export interface NativeStatus {
  platform: string;
  configured: boolean;
  api?: boolean;
  capabilities: string[];
  launch: OperationSnapshot;
  physicalMemoryMb?: number | null;
  downloadConcurrencyMax?: number;
  version?: string;
}

export interface User {
  id: string;
  username: string;
  minecraft_uuid?: string;
  rank?: string;
  balance?: number;
  email_verified?: boolean;
  account_type?: string;
  [key: string]: unknown;
}

export interface Server {
  id: string;
  slug?: string;
  name: string;
  description?: string;
  host?: string;
  port?: number;
  mode?: string;
  minecraft_version?: string;
  build_id?: string | null;
  status: string;
  maintenance?: boolean;
  players_online?: number | null;
  players_max?: number | null;
  latency_ms?: number | null;
  image_url?: string | null;
  [key: string]: unknown;
}

/** A server as the screens read it: every native key plus the short names. */
export interface PageServer extends Server {
  players: number | null;
  max_players: number | null;
  ping_ms: number | null;
}

export interface Friend {
  id: string;
  username: string;
  presence?: string;
  server_name?: string | null;
  status?: string;
  [key: string]: unknown;
}

export type RequestDirection = 'incoming' | 'outgoing';

export interface FriendRequest {
  id: string;
  username: string;
  direction: RequestDirection | (string & {});
}

export interface FriendsResult {
  items: Friend[];
  requests: FriendRequest[];
}

export interface ConversationEntry {
  id: string;
  name: string;
  unread: number;
}

export interface ConversationsResult {
  items: ConversationEntry[];
}

/** A player the account blocked, from the "blocks" resource. */
export interface BlockedUser {
  id: string;
  username: string;
  [key: string]: unknown;
}

export interface BlocksResult {
  items: BlockedUser[];
}

/** A chat message as the project sends it. */
export interface WireChatMessage {
  id: number | string;
  sender_id: string;
  body: string;
  created_at: string;
  read_at?: string | null;
}

/** A chat message as the page keeps it; `id` is always the decimal text. */
export interface ChatMessage {
  id: string;
  author_id: string;
  author_name: string;
  body: string;
  created_at: string;
  read_at: string | null;
}

export interface ChatHistoryPage {
  items: ChatMessage[];
  next_cursor: number | string | null;
}

export interface UpdateInfo {
  version: string;
  channel: string;
  size: number;
}

export interface MicrosoftBegin {
  userCode: string;
  verificationUri: string;
  expiresIn: number;
}

export interface MicrosoftLinkResult {
  user: User;
  linked: boolean;
  premiumName?: string | null;
  premiumNameConflict: boolean;
}

export interface SkinRecord {
  png_base64?: string;
  model?: 'classic' | 'slim' | (string & {});
  source?: string;
  [key: string]: unknown;
}

export interface CrashPreview {
  id: string;
  buildId: string;
  exitCode: number | null;
  createdAt: number;
  report: string;
}

/** The launch settings the play action takes from the preferences. */
export interface LaunchPreferences {
  memoryMb: number;
  width: number;
  height: number;
  fullscreen: boolean;
}

export type Resource =
  | 'friends'
  | 'friend_requests'
  | 'chat'
  | 'conversations'
  | 'news'
  | 'store'
  | 'devices'
  | 'crashes'
  | 'config'
  | 'blocks'
  | 'orders'
  | 'telegram';

export type Action =
  | 'friend_request'
  | 'friend_accept'
  | 'friend_reject'
  | 'friend_cancel'
  | 'friend_remove'
  | 'user_block'
  | 'user_unblock'
  | 'chat_history'
  | 'chat_send'
  | 'chat_read'
  | 'chat_report'
  | 'device_revoke'
  | 'store_checkout'
  | 'telegram_link'
  | 'telegram_open'
  | 'telegram_unlink'
  | 'telegram_alerts';

export type CodePurpose = 'device' | 'email';
export type UpdateChannel = 'stable' | 'beta';
export type SkinModel = 'classic' | 'slim';

/** One realtime event; `type` tells the rest. */
export interface RealtimeEvent {
  type: string;
  [key: string]: unknown;
}

/** A signed-in device of the account, from the "devices" resource. */
export interface Device {
  id: string;
  name: string;
  os?: string;
  last_seen_at?: string;
  current?: boolean;
  trusted?: boolean;
  revoked_at?: string | null;
  [key: string]: unknown;
}

export interface DevicesResult {
  items: Device[];
}

/** The diagnostics reply: row label to value, in the reply's order. */
export type DiagnosticsResult = Record<string, unknown>;

/** A news item of the "news" resource, as the news list and dialog show it. */
export interface NewsItem {
  id: string;
  title: string;
  summary: string;
  body?: string | null;
  published_at: string;
  pinned: boolean;
  [key: string]: unknown;
}

export interface NewsResult {
  items: NewsItem[];
}

/** A product of the store's showcase. */
export interface Product {
  id: string;
  kind: string;
  name: string;
  description?: string | null;
  price_minor: number;
  currency: string;
  grant_rank?: string;
  grant_balance?: number;
  [key: string]: unknown;
}

export interface Provider {
  id: string;
  title: string;
}

/** The "store" resource as the store screen reads it. */
export interface StoreResult {
  enabled?: boolean;
  checkout_available?: boolean;
  providers?: Provider[];
  items?: Product[];
}

/** One of the player's orders, from the "orders" resource. */
export interface Order {
  id: string;
  product?: string | null;
  created_at: string;
  total_minor: number;
  currency: string;
  status: string;
}

export interface OrdersResult {
  items: Order[];
}
