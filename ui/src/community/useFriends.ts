import { useCallback, useEffect, useState } from 'react';
import type { PageKey } from '../frame/navTabs';
import { LauncherApi } from '../native/api';
import type { BlockedUser, FriendsResult } from '../native/types';
import { messageOf } from '../state/failure';
import type { Replay } from '../state/replies';
import { useAccountReset } from '../state/useAccountReset';
import { useScreenShows } from '../state/useScreenShows';
import { usePageLoad } from '../state/usePageLoad';
import type { PageLoadInputs, PageRun } from '../state/usePageLoad';
import type { InFlight } from '../state/useInFlight';

export type RequestAnswer = 'friend_accept' | 'friend_reject' | 'friend_cancel';

const FRIENDS_POLL_MS = 30000;
const EMPTY_FRIENDS: FriendsResult = { items: [], requests: [] };
export const SAVED_TEXT = 'Изменения сохранены.';

interface FriendsInputs extends PageLoadInputs {
  page: PageKey;
  inFlight: InFlight;
  setNotice: (text: string) => void;
}

/** The account's friends, requests and blocks: their loads, the poll and the actions on them. */
export function useFriends({ page, accountId, accountRef, api, storeEnabled, busy, replies, inFlight, setError, setNotice }: FriendsInputs) {
  const [friends, setFriends] = useState<FriendsResult>(EMPTY_FRIENDS);
  const [blocks, setBlocks] = useState<BlockedUser[]>([]);
  // The name typed into the friends search: the page is made anew on every visit, the text stays.
  const [search, setSearch] = useState('');
  useAccountReset(accountId, () => {
    setFriends(EMPTY_FRIENDS);
    setBlocks([]);
    setSearch('');
  });

  // Every reply replaces the friends whole; the changes the page made or heard of since it was
  // asked are replayed on it, so an older list never brings back what changed.
  const askFriends = useCallback(
    (shown?: () => boolean) => replies.ask('friends', () => LauncherApi.query('friends'), setFriends, shown),
    [replies],
  );

  /** The friends again, quietly: the next event or poll tries again after a failure. */
  const reload = useCallback(async () => {
    if (!accountRef.current) return;
    await askFriends().catch(() => undefined);
  }, [accountRef, askFriends]);

  // The friends page and the home page show the friends; the friends page the blocks too.
  const showsFriends = page === 'friends' || page === 'home';
  const withBlocks = page === 'friends';
  const loadPage = useCallback(
    async (run: PageRun) => {
      await askFriends(run.current);
      if (withBlocks) await run.ask('blocks', () => LauncherApi.query('blocks'), (reply) => setBlocks(reply.items));
    },
    [withBlocks, askFriends],
  );
  usePageLoad(showsFriends, { accountId, accountRef, api, storeEnabled, busy, replies, setError }, loadPage);

  useEffect(() => {
    if (!accountId || !api || (page !== 'friends' && page !== 'home')) return;
    const poll = setInterval(() => void reload(), FRIENDS_POLL_MS);
    return () => clearInterval(poll);
  }, [page, accountId, api, reload]);

  // One action under its key; its answer reaches the friends page only while the page shows it
  // for the account that sent it. A success is a change of the friends, asked for again.
  const friendsShown = useScreenShows(page, 'friends');
  const act = (key: string, name: 'friend_request' | RequestAnswer, payload: object) =>
    inFlight.run(key, async () => {
      if (!accountRef.current) return false;
      setError('');
      const answer = await replies.act(() => LauncherApi.action(name, payload), { changes: ['friends'], shown: friendsShown() });
      if (answer.outcome === 'failed') setError(messageOf(answer.failure, 'Не удалось выполнить действие.'));
      if (answer.outcome !== 'done') return false;
      try {
        await askFriends();
      } catch (failure) {
        if (answer.still()) setError(messageOf(failure, 'Не удалось выполнить действие.'));
        return false;
      }
      if (!answer.still()) return false;
      setNotice(SAVED_TEXT);
      return true;
    });

  const request = async (username: string) => (await act('friend_request', 'friend_request', { username })) === true;
  // Accepting, rejecting and cancelling one request share its key: one answer at a time.
  const answer = (name: RequestAnswer, requestId: string) => void act(`request:${requestId}`, name, { request_id: requestId });
  const unblock = (blocked: BlockedUser) =>
    void inFlight.run(`unblock:${blocked.id}`, async () => {
      if (!accountRef.current) return;
      setError('');
      const answer = await replies.act(() => LauncherApi.action('user_unblock', { user_id: blocked.id }), { shown: friendsShown() });
      if (answer.outcome === 'failed') setError(messageOf(answer.failure, 'Не удалось выполнить действие.'));
      if (answer.outcome !== 'done') return;
      const unblocked: Replay<BlockedUser[]> = (list) => list.filter((b) => b.id !== blocked.id);
      replies.changed('blocks', unblocked);
      setBlocks(unblocked);
      setNotice(`${blocked.username} разблокирован. Можно снова отправить запрос в друзья.`);
    });

  /** A player no longer a friend (removed, or blocked); blocked players are listed once. */
  const drop = useCallback((userId: string, blocked?: BlockedUser) => {
    const gone: Replay<FriendsResult> = (f) => ({ ...f, items: f.items.filter((friend) => friend.id !== userId) });
    replies.changed('friends', gone);
    setFriends(gone);
    if (!blocked) return;
    const listed: Replay<BlockedUser[]> = (list) => (list.some((b) => b.id === blocked.id) ? list : [...list, blocked]);
    replies.changed('blocks', listed);
    setBlocks(listed);
  }, [replies]);
  // A friend's presence, on the list shown and on one asked before it; a player not listed changes nothing.
  const setPresence = useCallback((userId: string, presence: string) => {
    const moved: Replay<FriendsResult> = (f) =>
      f.items.some((friend) => friend.id === userId) ? { ...f, items: f.items.map((friend) => (friend.id === userId ? { ...friend, status: presence } : friend)) } : f;
    replies.changed('friends', moved);
    setFriends(moved);
  }, [replies]);

  return {
    friends,
    blocks,
    search,
    setSearch,
    reload,
    request,
    answer,
    unblock,
    drop,
    setPresence,
    requestPending: inFlight.held('friend_request'),
    answerPending: (requestId: string) => inFlight.held(`request:${requestId}`),
    unblockPending: (userId: string) => inFlight.held(`unblock:${userId}`),
  };
}

export type Friends = ReturnType<typeof useFriends>;
