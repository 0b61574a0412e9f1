import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Check, WifiOff } from 'lucide-react';
import { MascotSilhouette } from './art/MascotSilhouette';
import { SeasonLayer } from './art/SeasonLayer';
import { AuthDialog } from './auth/AuthDialog';
import type { AuthMode } from './auth/AuthModeView';
import { BannerStrip } from './frame/BannerStrip';
import type { PageKey } from './frame/navTabs';
import { NotificationPanel } from './frame/NotificationPanel';
import { Sidebar } from './frame/Sidebar';
import { TopBar } from './frame/TopBar';
import { WindowTitleBar } from './frame/WindowTitleBar';
import { CrashReportDialog } from './launch/CrashReportDialog';
import { LaunchBar } from './launch/LaunchBar';
import { isLaunchActive } from './launch/launchStates';
import { LauncherApi } from './native/api';
import { errorCodeOf } from './native/commands';
import { toChatMessage } from './native/chat';
import type { ConversationEntry, CrashPreview, FriendsResult, NativeStatus, PageServer, RealtimeEvent, UpdateInfo, User, WireChatMessage } from './native/types';
import { HomePage } from './pages/HomePage';
import { NewsDialog } from './pages/NewsDialog';
import { NewsPage } from './pages/NewsPage';
import { PlaceholderPage } from './pages/PlaceholderPage';
import { ServersPage } from './pages/ServersPage';
import { isOlderVersion } from './state/format';
import { INITIAL_STATUS } from './state/initialStatus';
import { addNotification, markAllRead } from './state/notifications';
import type { NotificationPage, NotificationRecord } from './state/notifications';
import { loadOfflineSnapshot, offlineServers, saveOfflineSnapshot } from './state/offline';
import type { NewsItem } from './state/offline';
import { applyPreferences, clampMemory, loadPreferences, resolveSeason } from './state/preferences';
import type { Preferences } from './state/preferences';
import { asUser } from './state/user';
import { connectionText, isPlayBlocked } from './state/view';
import type { LoadedFlag, RemoteConfig } from './state/view';

const OFFLINE_FALLBACK_CODES: ReadonlySet<string> = new Set(['NETWORK_ERROR', 'NETWORK_TIMEOUT', 'API_ERROR']);
const NOTICE_MS = 6000;
const FRIENDS_POLL_MS = 30000;
const EMPTY_FRIENDS: FriendsResult = { items: [], requests: [] };

function messageOf(failure: unknown, fallback: string): string {
  return failure instanceof Error ? failure.message : fallback;
}

function itemsOf<T>(reply: unknown): T[] {
  const items = (reply as { items?: unknown } | null)?.items;
  return Array.isArray(items) ? (items as T[]) : [];
}

function recordOf(reply: unknown): RemoteConfig {
  return reply !== null && typeof reply === 'object' && !Array.isArray(reply) ? (reply as RemoteConfig) : {};
}

export function LauncherApp() {
  const present = LauncherApi.present();
  const [page, setPage] = useState<PageKey>('home');
  const [prefs, setPrefs] = useState<Preferences>(() => loadPreferences());
  const [status, setStatus] = useState<NativeStatus>(INITIAL_STATUS);
  const [loaded, setLoaded] = useState<LoadedFlag>(null);
  const [user, setUser] = useState<User | null>(null);
  const [servers, setServers] = useState<PageServer[]>([]);
  const [selectedId, setSelectedId] = useState('');
  const [news, setNews] = useState<NewsItem[]>([]);
  const [config, setConfig] = useState<RemoteConfig>({});
  const [storeEnabled, setStoreEnabled] = useState(false);
  const [offlineAt, setOfflineAt] = useState<number | null>(null);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [installing, setInstalling] = useState(false);
  const [, setStoreReload] = useState(0);
  const [friends, setFriends] = useState<FriendsResult>(EMPTY_FRIENDS);
  const [conversations, setConversations] = useState<ConversationEntry[]>([]);
  const [skin, setSkin] = useState<string | null>(null);
  const [crashReport, setCrashReport] = useState<CrashPreview | null>(null);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  // Refreshes and page loads overlap; the flag stays set until the last of them ends.
  const [busyCount, setBusyCount] = useState(0);
  const [notifications, setNotifications] = useState<NotificationRecord[]>([]);
  const [panelOpen, setPanelOpen] = useState(false);
  const [authOpen, setAuthOpen] = useState(false);
  const [authMode, setAuthMode] = useState<AuthMode>('login');
  const [newsItem, setNewsItem] = useState<NewsItem | null>(null);
  const [newsOpen, setNewsOpen] = useState(false);

  const accountRef = useRef<string | null>(null);
  const lastCrashId = useRef('');
  const notificationCounter = useRef(0);
  // Read by the realtime handler and the poll, which outlive the render that made them.
  const live = useRef({ page, friends });
  useLayoutEffect(() => {
    live.current = { page, friends };
  });

  const api = status.api === true;
  const accountId = user?.id ?? null;
  const server = servers.find((s) => s.id === selectedId);
  const launch = status.launch;
  const launchActive = isLaunchActive(launch.state);
  const outdated = isOlderVersion(status.version, config.minimum_launcher_version);
  const playBlocked = isPlayBlocked({ offlineAt, version: status.version, config, launchState: launch.state, server, configured: status.configured });
  const unread = notifications.filter((n) => !n.read).length;
  const season = resolveSeason(prefs.season);
  const busy = busyCount > 0;

  const setSession = useCallback((given: User | null) => {
    const next = asUser(given);
    const id = next?.id ?? null;
    if (id !== accountRef.current) {
      accountRef.current = id;
      setConversations([]);
      setFriends(EMPTY_FRIENDS);
      setSkin(null);
      setCrashReport(null);
      lastCrashId.current = '';
      setNotifications([]);
      setPanelOpen(false);
    }
    setUser(next);
  }, []);

  const pushNotification = useCallback((text: string, target: NotificationPage) => {
    setNotice(text);
    notificationCounter.current += 1;
    const record = { id: notificationCounter.current, text, at: Date.now(), page: target, read: false };
    setNotifications((list) => addNotification(list, record));
  }, []);

  const runAction = useCallback(async (action: () => Promise<unknown>) => {
    setError('');
    try {
      await action();
    } catch (failure) {
      setError(messageOf(failure, 'Не удалось выполнить действие.'));
    }
  }, []);

  const refreshAll = useCallback(async () => {
    if (!LauncherApi.present()) return;
    setBusyCount((n) => n + 1);
    try {
      let reply: NativeStatus;
      try {
        reply = await LauncherApi.status();
      } catch (failure) {
        setError(messageOf(failure, 'Не удалось обновить данные.'));
        return;
      }
      setStatus((previous) => ({ ...previous, ...reply }));
      if (reply.api !== true) return;

      try {
        setSession(asUser(await LauncherApi.restore()));
      } catch (failure) {
        const code = errorCodeOf(failure);
        if (code === 'AUTH_REQUIRED' || code === 'ACCESS_DENIED') setSession(null);
        else setError(messageOf(failure, 'Не удалось проверить сессию.'));
      }

      try {
        const [list, newsReply, configReply] = await Promise.all([LauncherApi.servers(), LauncherApi.query('news'), LauncherApi.query('config')]);
        const items = itemsOf<NewsItem>(newsReply);
        const remote = recordOf(configReply);
        setServers(list);
        setNews(items);
        setStoreEnabled(remote.store_enabled === true);
        setConfig(remote);
        setOfflineAt(null);
        setLoaded(true);
        saveOfflineSnapshot({ servers: list, news: items, at: Date.now() });
        setSelectedId((current) => (list.some((s) => s.id === current) ? current : (list[0]?.id ?? '')));
      } catch (failure) {
        setLoaded(false);
        const snapshot = loadOfflineSnapshot();
        if (snapshot && OFFLINE_FALLBACK_CODES.has(errorCodeOf(failure))) {
          const list = offlineServers(snapshot);
          setServers(list);
          setNews(snapshot.news);
          setOfflineAt(snapshot.at);
          setSelectedId((current) => (list.some((s) => s.id === current) ? current : (list[0]?.id ?? '')));
        } else {
          setError(messageOf(failure, 'Не удалось обновить данные.'));
        }
      }
    } finally {
      setBusyCount((n) => n - 1);
    }
  }, [setSession]);

  const reloadFriends = useCallback(async (isCurrent: () => boolean) => {
    const account = accountRef.current;
    try {
      const result = await LauncherApi.query('friends');
      if (isCurrent() && account === accountRef.current) setFriends(result);
    } catch {
      // Background reloads stay quiet; the next event or poll tries again.
    }
  }, []);

  // Conversations the project lists come first; one opened here survives until it is listed.
  const loadConversations = useCallback(async (account: string | null, isCurrent: () => boolean) => {
    const result = await LauncherApi.query('conversations');
    if (!isCurrent() || account !== accountRef.current) return;
    setConversations((previous) => {
      const listed = new Set(result.items.map((entry) => entry.id));
      return [...result.items, ...previous.filter((entry) => !listed.has(entry.id))];
    });
  }, []);

  // Preferences: applied to the document and stored at every change, before the frame is painted.
  useLayoutEffect(() => {
    applyPreferences(prefs);
  }, [prefs]);

  // Download settings follow the preferences, within what the native side allows.
  const concurrencyMax = status.downloadConcurrencyMax ?? 0;
  useEffect(() => {
    if (!LauncherApi.present() || !concurrencyMax) return;
    LauncherApi.setDownloads(Math.min(prefs.downloadConcurrency, concurrencyMax), prefs.downloadLimitKib).catch(() => undefined);
  }, [prefs.downloadConcurrency, prefs.downloadLimitKib, concurrencyMax]);

  // Memory clamp: the stored value never asks for more than the machine can spare.
  const physicalMemoryMb = status.physicalMemoryMb ?? 0;
  useEffect(() => {
    if (!physicalMemoryMb) return;
    setPrefs((p) => {
      const memoryMb = clampMemory(p.memoryMb, physicalMemoryMb);
      return memoryMb === p.memoryMb ? p : { ...p, memoryMb };
    });
  }, [physicalMemoryMb]);

  // Start-up: the first refresh and the launch state for the page's whole life.
  useEffect(() => {
    let current = true;
    let remove: (() => void) | undefined;
    void refreshAll();
    LauncherApi.events((snapshot) => {
      if (current) setStatus((previous) => ({ ...previous, launch: snapshot }));
    })
      .then((removeListener) => {
        if (current) remove = removeListener;
        else removeListener();
      })
      .catch(() => {
        if (current) setError('Не удалось получить состояние игрового процесса.');
      });
    return () => {
      current = false;
      remove?.();
    };
  }, [refreshAll]);

  // Update offer for the chosen channel.
  useEffect(() => {
    if (!api || !LauncherApi.present()) return;
    let current = true;
    LauncherApi.checkUpdate(prefs.channel).then(
      (offer) => {
        if (current) setUpdate(offer ?? null);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [api, prefs.channel]);

  // The notice disappears 6 s after it was set; a new text restarts the time.
  useEffect(() => {
    if (notice === '') return;
    const timer = setTimeout(() => setNotice(''), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice]);

  // A crashed game: its report is shown once per id for the signed-in account.
  useEffect(() => {
    if (launch.state !== 'crashed' || !accountId || !LauncherApi.present()) return;
    let current = true;
    LauncherApi.crashPreview().then(
      (preview) => {
        if (!current || accountId !== accountRef.current || !preview || preview.id === lastCrashId.current) return;
        lastCrashId.current = preview.id;
        setCrashReport(preview);
      },
      (failure: unknown) => {
        if (current && accountId === accountRef.current) setError(messageOf(failure, 'Диагностика недоступна.'));
      },
    );
    return () => {
      current = false;
    };
  }, [launch.state, accountId]);

  // The account's skin, drawn as its avatar; without one the initials stay.
  useEffect(() => {
    if (!accountId || !api) return;
    let current = true;
    LauncherApi.skin().then(
      (record) => {
        if (current && accountId === accountRef.current) setSkin(typeof record?.png_base64 === 'string' ? record.png_base64 : null);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [accountId, api]);

  // Page data of the signed-in account.
  useEffect(() => {
    if (!accountId || !api) return;
    if (page !== 'home' && page !== 'friends') return;
    let current = true;
    let counted = true;
    const release = () => {
      if (counted) setBusyCount((n) => n - 1);
      counted = false;
    };
    setBusyCount((n) => n + 1);
    void (async () => {
      try {
        const result = await LauncherApi.query('friends');
        if (current && accountId === accountRef.current) setFriends(result);
      } catch (failure) {
        if (current && accountId === accountRef.current) setError(messageOf(failure, 'Не удалось загрузить данные.'));
      } finally {
        release();
      }
    })();
    return () => {
      current = false;
      release();
    };
  }, [page, accountId, api, storeEnabled]);

  // Realtime events and the friends poll, while someone is signed in.
  useEffect(() => {
    if (!accountId || !api) return;
    let current = true;
    let remove: (() => void) | undefined;
    const isCurrent = () => current && accountId === accountRef.current;
    const onEvent = (event: RealtimeEvent) => {
      if (!isCurrent()) return;
      switch (event.type) {
        case 'presence':
          setFriends((f) => ({ ...f, items: f.items.map((friend) => (friend.id === event.user_id ? { ...friend, status: event.presence as string } : friend)) }));
          break;
        case 'chat_message': {
          let message;
          try {
            message = toChatMessage(event.message as WireChatMessage);
          } catch {
            return;
          }
          if (message.author_id === accountId) return;
          const friend = live.current.friends.items.find((f) => f.id === message.author_id);
          setConversations((list) =>
            list.some((c) => c.id === message.author_id)
              ? list.map((c) => (c.id === message.author_id ? { ...c, unread: c.unread + 1 } : c))
              : [{ id: message.author_id, name: friend?.username ?? 'Игрок', unread: 1 }, ...list],
          );
          pushNotification(friend ? `Новое сообщение от ${friend.username}` : 'Новое сообщение', 'chat');
          break;
        }
        case 'store_order_paid':
          pushNotification('Покупка оплачена — спасибо за поддержку!', 'store');
          setStoreReload((n) => n + 1);
          void refreshAll();
          break;
        case 'resync_required':
          void reloadFriends(isCurrent);
          loadConversations(accountId, isCurrent).catch(() => undefined);
          break;
        case 'friend_removed':
          if (typeof event.user_id === 'string') setFriends((f) => ({ ...f, items: f.items.filter((friend) => friend.id !== event.user_id) }));
          void reloadFriends(isCurrent);
          break;
        case 'friend_request':
          void reloadFriends(isCurrent);
          pushNotification('Новый запрос в друзья', 'friends');
          break;
        case 'friend_accepted':
          void reloadFriends(isCurrent);
          pushNotification('Запрос в друзья принят', 'friends');
          break;
        default:
          break;
      }
    };
    LauncherApi.realtime(onEvent).then(
      (removeListener) => {
        if (current) remove = removeListener;
        else removeListener();
      },
      () => undefined,
    );
    const poll = setInterval(() => {
      const shown = live.current.page;
      if (shown === 'friends' || shown === 'home') void reloadFriends(isCurrent);
    }, FRIENDS_POLL_MS);
    return () => {
      current = false;
      remove?.();
      clearInterval(poll);
    };
  }, [accountId, api, pushNotification, refreshAll, reloadFriends, loadConversations]);

  // Escape closes the notification panel.
  useEffect(() => {
    if (!panelOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setPanelOpen(false);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [panelOpen]);

  const openAuthDialog = useCallback((mode: AuthMode = 'login') => {
    setAuthMode(mode);
    setError('');
    setNotice('');
    setAuthOpen(true);
  }, []);
  const closeAuth = useCallback(() => {
    setAuthOpen(false);
    setError('');
    setAuthMode('login');
  }, []);
  const onAuthBack = useCallback(() => {
    setError('');
    setAuthMode('login');
  }, []);
  const onAuthUser = useCallback(
    (next: User, text: string) => {
      setSession(next);
      closeAuth();
      void refreshAll();
      setNotice(text);
    },
    [setSession, closeAuth, refreshAll],
  );
  const onAuthNotice = useCallback((text: string) => {
    setError('');
    setNotice(text);
  }, []);

  const navigate = (target: PageKey) => setPage(target);
  const startGame = () => {
    if (!user) {
      openAuthDialog();
      return;
    }
    if (!server) return;
    void runAction(() => LauncherApi.play(server.id, prefs));
  };
  const openNews = (item: NewsItem) => {
    setNewsItem(item);
    setNewsOpen(true);
  };
  const toggleBell = () => {
    if (!panelOpen) setNotifications(markAllRead);
    setPanelOpen(!panelOpen);
  };
  const installUpdate = () => {
    setInstalling(true);
    void runAction(() => LauncherApi.installUpdate(prefs.channel)).finally(() => setInstalling(false));
  };

  let content;
  if (page === 'home') {
    content = (
      <HomePage
        user={user}
        server={server}
        launchState={launch.state}
        playBlocked={playBlocked}
        friends={friends.items}
        news={news}
        season={season}
        onPlay={startGame}
        onSignIn={() => openAuthDialog()}
        onNavigate={navigate}
        onOpenNews={openNews}
      />
    );
  } else if (page === 'servers') {
    content = <ServersPage servers={servers} selectedId={selectedId} busy={busy} onSelect={setSelectedId} />;
  } else if (page === 'news') {
    content = <NewsPage news={news} onOpen={openNews} />;
  } else {
    content = <PlaceholderPage page={page} />;
  }

  return (
    <div className="launcher">
      <div className="backdrop" aria-hidden="true">
        <MascotSilhouette className="decor d1" />
        <MascotSilhouette className="decor d2" />
        <MascotSilhouette className="decor d3" />
      </div>
      <SeasonLayer season={season} />
      <Sidebar
        page={page}
        user={user}
        storeEnabled={storeEnabled}
        skin={skin}
        onNavigate={(target) => {
          setPage(target);
          setError('');
        }}
        onAccount={() => (user ? setPage('settings') : openAuthDialog())}
      />
      <div className="main-shell">
        <WindowTitleBar present={present} version={status.version ?? ''} runAction={runAction} />
        <TopBar
          page={page}
          connection={connectionText(api, loaded, offlineAt)}
          online={api && loaded === true && offlineAt === null}
          busy={busy}
          unread={unread}
          panelOpen={panelOpen}
          onRefresh={() => void refreshAll()}
          onBell={toggleBell}
        />
        {panelOpen && (
          <NotificationPanel
            notifications={notifications}
            onOpen={(target) => {
              setPage(target);
              setPanelOpen(false);
            }}
            onClear={() => setNotifications([])}
            onClose={() => setPanelOpen(false)}
          />
        )}
        <main className="content" key={page}>
          <BannerStrip
            offlineAt={offlineAt}
            update={update}
            installing={installing}
            launchActive={launchActive}
            outdated={outdated}
            version={status.version ?? ''}
            config={config}
            error={error}
            showError={!authOpen}
            onRetry={() => void refreshAll()}
            onInstall={installUpdate}
            onDismissError={() => setError('')}
          />
          {content}
        </main>
        <LaunchBar
          snapshot={launch}
          user={user}
          server={server}
          configured={status.configured}
          playBlocked={playBlocked}
          onPlay={startGame}
          onRepair={() => server && void runAction(() => LauncherApi.repair(server.id))}
          onCancel={() => void runAction(() => LauncherApi.cancel())}
          onStop={() => void runAction(() => LauncherApi.stop())}
        />
      </div>
      <AuthDialog
        open={authOpen}
        mode={authMode}
        api={api}
        microsoftCapable={status.capabilities.includes('microsoft')}
        error={error}
        notice={notice}
        setMode={setAuthMode}
        setError={setError}
        setNotice={setNotice}
        onClose={closeAuth}
        setSession={setSession}
        refreshAll={refreshAll}
        onBack={onAuthBack}
        onUser={onAuthUser}
        onNotice={onAuthNotice}
        onError={setError}
      />
      <NewsDialog item={newsItem} open={newsOpen} onClose={() => setNewsOpen(false)} />
      {crashReport && (
        <CrashReportDialog
          key={crashReport.id}
          report={crashReport}
          onClose={() => setCrashReport(null)}
          onSend={async (reportId, consent) => {
            const account = accountRef.current;
            await LauncherApi.sendCrashReport(reportId, consent);
            if (account === accountRef.current) setNotice('Отчёт отправлен. Спасибо за помощь!');
          }}
        />
      )}
      {notice !== '' && (
        <div className="toast" role="status">
          <Check size={16} />
          {notice}
        </div>
      )}
      {!present && (
        <p className="preview-note">
          <WifiOff size={14} /> Просмотр интерфейса • подключение доступно в приложении
        </p>
      )}
    </div>
  );
}
