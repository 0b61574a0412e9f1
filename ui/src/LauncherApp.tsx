import { useCallback, useEffect, useState } from 'react';
import { Check, WifiOff } from 'lucide-react';
import { MascotSilhouette } from './art/MascotSilhouette';
import { SeasonLayer } from './art/SeasonLayer';
import { useAfterFirstFrame } from './bootstrap/firstFrame';
import { AuthDialog } from './auth/AuthDialog';
import type { AuthMode } from './auth/AuthModeView';
import { BannerStrip } from './frame/BannerStrip';
import { FrameBoundary } from './frame/FrameBoundary';
import { useKeyboardPlace } from './frame/keyboardPlace';
import { useTabCycle } from './frame/tabCycle';
import type { PageKey } from './frame/navTabs';
import { NotificationPanel } from './frame/NotificationPanel';
import { Sidebar } from './frame/Sidebar';
import { TopBar } from './frame/TopBar';
import { WindowTitleBar } from './frame/WindowTitleBar';
import { CrashReportDialog } from './launch/CrashReportDialog';
import { LaunchBar } from './launch/LaunchBar';
import { useLaunch, useNativeStatus } from './launch/useLaunch';
import { LauncherApi } from './native/api';
import { errorCodeOf } from './native/commands';
import type { DiagnosticsResult, NativeStatus, User } from './native/types';
import { HomePage } from './pages/HomePage';
import { NewsDialog } from './pages/NewsDialog';
import { NewsPage } from './pages/NewsPage';
import { ChatPage } from './community/ChatPage';
import { FriendsPage } from './community/FriendsPage';
import { SafetyDialog } from './community/SafetyDialog';
import { useChat } from './community/useChat';
import { useFriends } from './community/useFriends';
import { useRealtime } from './community/useRealtime';
import { useSafety } from './community/useSafety';
import { SecurityProfilePanel } from './profile/SecurityProfilePanel';
import { useSkin } from './profile/useSkin';
import { SettingsPage } from './settings/SettingsPage';
import { useDevices } from './settings/useDevices';
import { PageBoundary } from './frame/PageBoundary';
import { PageHeading } from './frame/PageHeading';
import { StoreComing } from './store/StoreComing';
import { StoreScreen } from './store/StoreScreen';
import { ServersPage } from './pages/ServersPage';
import { messageOf } from './state/failure';
import { isOlderVersion } from './state/format';
import type { NewsItem } from './state/offline';
import { asUser } from './state/user';
import { useBusy } from './state/useBusy';
import { useCatalogue } from './state/useCatalogue';
import { useInFlight } from './state/useInFlight';
import { useNotifications } from './state/useNotifications';
import { usePreferences } from './state/usePreferences';
import { useReplies } from './state/replies';
import { useSession } from './state/useSession';
import { connectionText, isPlayBlocked } from './state/view';

/** The launcher's page: its frame, and a minimal one that can still close the window should the frame fail. */
export function LauncherApp() {
  return (
    <FrameBoundary>
      <LauncherWindow />
    </FrameBoundary>
  );
}

function LauncherWindow() {
  const present = LauncherApi.present();
  const artShown = useAfterFirstFrame();
  // Whatever takes the keyboard's control away, the keyboard goes to the control at its place.
  useKeyboardPlace();
  useTabCycle();
  const [page, setPage] = useState<PageKey>('home');
  const [error, setError] = useState('');
  const [storeReload, setStoreReload] = useState(0);
  const [authOpen, setAuthOpen] = useState(false);
  const [authMode, setAuthMode] = useState<AuthMode>('login');
  const [newsItem, setNewsItem] = useState<NewsItem | null>(null);
  const [newsOpen, setNewsOpen] = useState(false);
  const [diagnostics, setDiagnostics] = useState<DiagnosticsResult | null>(null);

  // The account first: every area below resets itself when it changes and checks it in late replies.
  const session = useSession();
  const { user, accountId, accountRef, setSession, askedUnder, stillCurrent } = session;
  const replies = useReplies(accountRef);
  const busyState = useBusy();
  const inFlight = useInFlight(accountId, accountRef);
  const notes = useNotifications(accountId);
  const { notice, setNotice, pushNotification } = notes;
  const catalogue = useCatalogue();
  const { storeEnabled } = catalogue;
  const { status, mergeStatus, whenStateLeaves } = useNativeStatus(setError);
  const { prefs, setPrefs, season } = usePreferences(status);
  const launcher = useLaunch({ status, accountId, accountRef, channel: prefs.channel, setError });
  const { api, launch, launchActive } = launcher;
  const area = { page, accountId, accountRef, api, storeEnabled, busy: busyState, replies, setError };
  const friends = useFriends({ ...area, inFlight, setNotice });
  const chat = useChat({ ...area, setPage, reloadFriends: friends.reload });
  const devices = useDevices(area);
  const skins = useSkin(accountId, api, replies);
  const { skin } = skins;
  const safety = useSafety({ accountId, accountRef, friends, chat, reloadDevices: devices.reload, setSession, setNotice });

  // True when the action succeeded; its failure is in the error line while the session it was
  // asked under lasts (a refusal for the player before is not this one's).
  const runAction = useCallback(async (action: () => Promise<unknown>): Promise<boolean> => {
    setError('');
    const asked = askedUnder();
    try {
      await action();
      return true;
    } catch (failure) {
      if (stillCurrent(asked)) setError(messageOf(failure, 'Не удалось выполнить действие.'));
      return false;
    }
  }, [askedUnder, stillCurrent]);

  const { begin } = busyState;
  const { load: loadCatalogue } = catalogue;
  // The status and the catalogue are the launcher's; the session and the error line are the
  // account's, set only while the session each call was asked under lasts: a sign-in, sign-out
  // or switch meanwhile makes a late restore (or a refusal) another session's.
  const refreshAll = useCallback(async () => {
    if (!LauncherApi.present()) return;
    const end = begin();
    let asked = askedUnder();
    const showError = (failure: unknown, fallback: string) => {
      if (stillCurrent(asked)) setError(messageOf(failure, fallback));
    };
    try {
      let reply: NativeStatus;
      try {
        reply = await LauncherApi.status();
      } catch (failure) {
        showError(failure, 'Не удалось обновить данные.');
        return;
      }
      mergeStatus(reply);
      if (reply.api !== true) return;

      asked = askedUnder();
      try {
        const restored = asUser(await LauncherApi.restore());
        if (stillCurrent(asked)) setSession(restored);
      } catch (failure) {
        const code = errorCodeOf(failure);
        if (code === 'AUTH_REQUIRED' || code === 'ACCESS_DENIED') {
          if (stillCurrent(asked)) setSession(null);
        } else showError(failure, 'Не удалось проверить сессию.');
      }

      asked = askedUnder();
      try {
        await loadCatalogue();
      } catch (failure) {
        showError(failure, 'Не удалось обновить данные.');
      }
    } finally {
      end();
    }
  }, [setSession, askedUnder, stillCurrent, begin, mergeStatus, loadCatalogue]);

  useRealtime({
    accountId,
    accountRef,
    api,
    friends,
    chat,
    pushNotification,
    onOrderPaid: () => {
      setStoreReload((n) => n + 1);
      void refreshAll();
    },
  });

  // Start-up: the first refresh.
  useEffect(() => {
    void refreshAll();
  }, [refreshAll]);

  const { server, servers, selectedId, news, config, offlineAt, loaded } = catalogue;
  const busy = busyState.busy;
  const outdated = isOlderVersion(status.version, config.minimum_launcher_version);
  const playBlocked = isPlayBlocked({ offlineAt, version: status.version, config, launchState: launch.state, server, configured: status.configured });
  const { notifications, unread, panelOpen, setPanelOpen, toggleBell } = notes;

  const openAuthDialog = useCallback((mode: AuthMode = 'login') => {
    setAuthMode(mode);
    setError('');
    setNotice('');
    setAuthOpen(true);
  }, [setNotice]);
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
    [setSession, closeAuth, refreshAll, setNotice],
  );
  const onAuthNotice = useCallback((text: string) => {
    setError('');
    setNotice(text);
  }, [setNotice]);

  const navigate = (target: PageKey) => setPage(target);
  // The launch bar's and the hero's play buttons are one action.
  const startGame = () => {
    if (!user) {
      openAuthDialog();
      return;
    }
    if (!server) return;
    void inFlight.runForLauncher('launch', () => runAction(() => LauncherApi.play(server.id, prefs)));
  };
  const repair = () => server && void inFlight.runForLauncher('repair', () => runAction(() => LauncherApi.repair(server.id)));
  // Both answer at once; the button stays taken until the state event shows what they did.
  const untilStateMoves = (key: string, action: () => Promise<unknown>) => {
    const pressedIn = launch.state;
    void inFlight.runForLauncher(key, async () => {
      if (await runAction(action)) await whenStateLeaves(pressedIn);
    });
  };
  const refresh = () => void inFlight.runForLauncher('refresh', refreshAll);
  const openNews = (item: NewsItem) => {
    setNewsItem(item);
    setNewsOpen(true);
  };
  const installUpdate = () => void inFlight.runForLauncher('install_update', () => runAction(() => LauncherApi.installUpdate(prefs.channel)));
  // Sign-out never leaves the page signed in, even when the server cannot be told.
  const signOut = () =>
    void inFlight.run('logout', () => runAction(async () => {
      let told = true;
      try {
        await LauncherApi.logout();
      } catch {
        told = false;
      }
      setSession(null);
      setNotice(told ? 'Вы вышли из аккаунта.' : 'Вы вышли на этом устройстве. Сервер недоступен — сессию можно отозвать позже в списке устройств.');
    }));
  const crashReport = launcher.crashReport;
  const update = launcher.update;
  const installing = inFlight.held('install_update');
  const setSelectedId = catalogue.setSelectedId;

  let content;
  if (page === 'home') {
    content = (
      <HomePage
        user={user}
        server={server}
        launchState={launch.state}
        playBlocked={playBlocked || inFlight.held('launch')}
        friends={friends.friends.items}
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
  } else if (page === 'friends') {
    content = (
      <FriendsPage
        signedIn={user !== null}
        friends={friends}
        onMessage={(friend) => void chat.openConversation(friend.id, friend.username)}
        onRemove={(friend) => safety.setSafety({ kind: 'unfriend', userId: friend.id, name: friend.username })}
      />
    );
  } else if (page === 'chat') {
    content = <ChatPage user={user} chat={chat} onSafety={safety.setSafety} />;
  } else if (page === 'store') {
    content = (
      <>
        <PageHeading title="Поддержи любимый мир" caption="Магазин" detail="Больше возможностей для твоих историй." />
        {api ? (
          <StoreScreen key={accountId ?? ''} user={user} reload={storeReload} replies={replies} onAuth={() => openAuthDialog('login')} onNotice={setNotice} onNews={() => setPage('news')} />
        ) : (
          <StoreComing text="Магазин заработает после подключения лаунчера к серверу проекта." onNews={() => setPage('news')} />
        )}
      </>
    );
  } else if (page === 'settings') {
    content = (
      <SettingsPage
        prefs={prefs}
        onPrefs={setPrefs}
        status={status}
        api={api}
        present={present}
        user={user}
        skin={skin}
        devices={devices.devices}
        diagnostics={diagnostics}
        onRevoke={(device) => safety.setSafety({ kind: 'device', deviceId: device.id, name: device.name, current: device.current === true })}
        onLogout={signOut}
        signingOut={inFlight.held('logout')}
        onSignIn={() => openAuthDialog('login')}
        onDiagnostics={() => void inFlight.runForLauncher('diagnostics', () => runAction(async () => setDiagnostics((await LauncherApi.diagnostics()) as DiagnosticsResult)))}
        diagnosing={inFlight.held('diagnostics')}
        securityPanel={
          user && (
            <SecurityProfilePanel
              key={user.id}
              user={user}
              accountRef={accountRef}
              microsoft={status.capabilities.includes('microsoft')}
              onUser={setSession}
              onNotice={setNotice}
              onChanged={refreshAll}
              skin={skins.record}
              loadSkin={skins.load}
              onSkinRemoved={skins.removed}
              replies={replies}
            />
          )
        }
      />
    );
  }

  return (
    <div className="launcher">
      <div className="backdrop" aria-hidden="true">
        {artShown && (
          <>
            <MascotSilhouette className="decor d1" />
            <MascotSilhouette className="decor d2" />
            <MascotSilhouette className="decor d3" />
          </>
        )}
      </div>
      {artShown && <SeasonLayer season={season} />}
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
        <WindowTitleBar present={present} version={status.version ?? ''} inFlight={inFlight} runAction={runAction} />
        <TopBar
          page={page}
          connection={connectionText(api, loaded, offlineAt)}
          online={api && loaded === true && offlineAt === null}
          busy={busy || inFlight.held('refresh')}
          unread={unread}
          panelOpen={panelOpen}
          onRefresh={refresh}
          onBell={toggleBell}
        />
        {panelOpen && (
          <NotificationPanel
            notifications={notifications}
            onOpen={(target) => {
              setPage(target);
              setPanelOpen(false);
            }}
            onClear={notes.clear}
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
            onRetry={refresh}
            onInstall={installUpdate}
            onDismissError={() => setError('')}
          />
          <PageBoundary>{content}</PageBoundary>
        </main>
        <LaunchBar
          snapshot={launch}
          user={user}
          server={server}
          configured={status.configured}
          playBlocked={playBlocked}
          pending={{ play: inFlight.held('launch'), repair: inFlight.held('repair'), cancel: inFlight.held('cancel'), stop: inFlight.held('stop') }}
          onPlay={startGame}
          onRepair={repair}
          onCancel={() => untilStateMoves('cancel', () => LauncherApi.cancel())}
          onStop={() => untilStateMoves('stop', () => LauncherApi.stop())}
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
        accountRef={accountRef}
        beginSignIn={session.beginSignIn}
        stillCurrent={stillCurrent}
        refreshAll={refreshAll}
        onBack={onAuthBack}
        onUser={onAuthUser}
        onNotice={onAuthNotice}
        onError={setError}
      />
      <NewsDialog item={newsItem} open={newsOpen} onClose={() => setNewsOpen(false)} />
      {safety.safety && <SafetyDialog action={safety.safety} onClose={() => safety.setSafety(null)} onConfirm={safety.confirmSafetyAction} />}
      {crashReport && (
        <CrashReportDialog
          key={crashReport.id}
          report={crashReport}
          onClose={launcher.closeCrashReport}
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
