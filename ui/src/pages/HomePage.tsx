import { ArrowRight, ArrowUpRight, Layers, Play, Wheat } from 'lucide-react';
import { MascotSprite } from '../art/MascotSprite';
import { SceneArt } from '../art/SceneArt';
import { useAfterFirstFrame } from '../bootstrap/firstFrame';
import { EmptyState } from '../frame/EmptyState';
import type { PageKey } from '../frame/navTabs';
import { playLabel } from '../launch/launchStates';
import { useHandOver } from '../launch/useHandOver';
import type { Friend, PageServer, User } from '../native/types';
import type { NewsItem } from '../state/offline';
import type { Season } from '../state/preferences';
import { orDash } from '../state/view';
import { FriendList } from './FriendList';
import { NewsList } from './NewsList';
import { StatusPill } from './StatusPill';

interface HomePageProps {
  user: User | null;
  server: PageServer | undefined;
  launchState: string;
  playBlocked: boolean;
  friends: readonly Friend[];
  news: readonly NewsItem[];
  season: Season | undefined;
  onPlay: () => void;
  onSignIn: () => void;
  onNavigate: (page: PageKey) => void;
  onOpenNews: (item: NewsItem) => void;
}

export function HomePage(p: HomePageProps) {
  const artShown = useAfterFirstFrame();
  const { server } = p;
  const heroLit = server !== undefined && server.status === 'online' && server.maintenance !== true;
  // The hero's play button comes back enabled when a launch ends: a double-click's second press
  // there is not a new launch.
  const pressed = useHandOver(p.user ? `play:${p.playBlocked}` : 'sign-in');
  return (
    <>
      <div className="page-heading">
        <div>
          <p className="eyebrow">ДОБРО ПОЖАЛОВАТЬ ДОМОЙ</p>
          <h1>{p.user ? `Привет, ${p.user.username}` : 'Твоя история начинается здесь'}</h1>
          <p className="muted">Мир, в который хочется возвращаться.</p>
        </div>
        <span className="pill">
          <Wheat size={13} /> Varnolet
        </span>
      </div>
      <section className="hero">
        <div className="hero-content">
          <span className="hero-label">
            <span className="dot online" /> Minecraft Java Edition
          </span>
          <h2>
            Большой мир.
            <br />
            <span className="gradient-text">Твоих историй.</span>
          </h2>
          <p>
            Строй, исследуй и находи своих.
            <br />
            Каждый новый день — часть общей истории.
          </p>
          <div className="row hero-actions">
            {p.user ? (
              <button type="button" className="primary play" disabled={p.playBlocked} onClick={pressed(p.onPlay)}>
                <Play size={18} fill="currentColor" />
                {playLabel(p.launchState)}
              </button>
            ) : (
              <button type="button" className="primary play" onClick={pressed(p.onSignIn)}>
                <Play size={18} fill="currentColor" />
                Войти и начать
              </button>
            )}
            <button type="button" className="secondary hero-link" onClick={() => p.onNavigate('servers')}>
              Выбрать сервер <ArrowRight size={16} />
            </button>
          </div>
          <p className="hero-online">
            <span className={heroLit ? 'dot online' : 'dot'} />{' '}
            {server ? (
              <>
                <strong>{server.name}</strong> {server.status === 'online' ? 'онлайн' : 'скоро откроется'}
              </>
            ) : (
              <>
                Сервер <strong>скоро откроется</strong>
              </>
            )}
          </p>
        </div>
        <div className="hero-art" aria-hidden="true">
          {artShown && (
            <>
              <div className="pillar p1">
                <SceneArt />
              </div>
              <div className="pillar p2">
                <SceneArt />
              </div>
              <div className="pillar p3">
                <SceneArt />
              </div>
              <MascotSprite className="hero-mascot" season={p.season} />
            </>
          )}
        </div>
      </section>
      <div className="home-grid">
        <section className="panel server-summary">
          <div className="section-title">
            <h2>Твой следующий мир</h2>
            <Layers size={17} className="muted" />
          </div>
          {server ? (
            <>
              <div className="row spaced">
                <div>
                  <h3>{server.name}</h3>
                  <p className="muted">{`${server.mode ?? ''} • ${server.minecraft_version ?? ''}`}</p>
                </div>
                <StatusPill server={server} />
              </div>
              <div className="server-facts">
                <div>
                  <small>ИГРОКИ</small>
                  <strong>
                    {orDash(server.players)} <span>/ {orDash(server.max_players)}</span>
                  </strong>
                </div>
                <div>
                  <small>ПОДКЛЮЧЕНИЕ</small>
                  <strong>{typeof server.ping_ms === 'number' ? `${server.ping_ms} мс` : '—'}</strong>
                </div>
              </div>
              <button type="button" className="secondary full" onClick={() => p.onNavigate('servers')}>
                Все серверы <ArrowUpRight size={15} />
              </button>
            </>
          ) : (
            <EmptyState icon={Layers} title="Скоро выберем мир">
              Список серверов появится после подключения проекта.
            </EmptyState>
          )}
        </section>
        <section className="panel">
          <div className="section-title">
            <h2>Друзья в проекте</h2>
            <button type="button" className="icon-button" title="Все друзья" aria-label="Все друзья" onClick={() => p.onNavigate('friends')}>
              <ArrowUpRight size={17} />
            </button>
          </div>
          <FriendList friends={p.friends} />
        </section>
      </div>
      <section className="panel news-section">
        <div className="section-title">
          <h2>Что нового</h2>
          <button type="button" className="text-button" onClick={() => p.onNavigate('news')}>
            Все новости <ArrowRight size={14} />
          </button>
        </div>
        <NewsList news={p.news} onOpen={p.onOpenNews} />
      </section>
    </>
  );
}
