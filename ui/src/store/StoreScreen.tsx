import { useCallback, useEffect, useState } from 'react';
import { Check, Clock, Coins, Crown, ShieldCheck, ShoppingBag } from 'lucide-react';
import { EmptyState } from '../frame/EmptyState';
import { LauncherApi } from '../native/api';
import type { User } from '../native/types';
import type { Replies } from '../state/replies';
import { useInFlight } from '../state/useInFlight';
import { useMounted } from '../state/useScreenShows';
import { ProviderDialog } from './ProviderDialog';
import { StoreComing } from './StoreComing';
import { formatPrice, orderStatusLabel, productGrantLabel } from './storeRules';
import type { Order, Product, Provider, StoreReply } from './storeRules';

interface StoreScreenProps {
  user: User | null;
  reload: number;
  replies: Replies;
  onAuth: () => void;
  onNotice: (text: string) => void;
  onNews: () => void;
}

const failureMessage = (failure: unknown, fallback: string) => (failure instanceof Error && failure.message !== '' ? failure.message : fallback);

function orderTime(value: string): string {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? '—' : date.toLocaleString('ru-RU', { dateStyle: 'medium', timeStyle: 'short' });
}

/** The showcase, the wallet and the orders; a purchase only ever opens the provider's page natively. */
export function StoreScreen({ user, reload, replies, onAuth, onNotice, onNews }: StoreScreenProps) {
  const [store, setStore] = useState<StoreReply | null>(null);
  const [orders, setOrders] = useState<Order[]>([]);
  const [chosen, setChosen] = useState<Product | null>(null);
  const [opening, setOpening] = useState('');
  const [error, setError] = useState('');
  const userId = user?.id ?? null;

  // Each read is the page's while it is the newest of its kind, for the account signed in, and the
  // screen shows: a reply asked for the account before, or before leaving, is dropped whole.
  const load = useCallback(async () => {
    try {
      const storeRead = await replies.ask('store', () => LauncherApi.query('store'), setStore);
      if (!storeRead) return;
      if (userId) await replies.ask('orders', () => LauncherApi.query('orders'), (reply) => setOrders(reply.items));
      else setOrders([]);
    } catch (failure) {
      setError(failureMessage(failure, 'Магазин недоступен.'));
    }
  }, [replies, userId]);

  useEffect(() => {
    void load();
    return () => {
      replies.abandon('store');
      replies.abandon('orders');
    };
  }, [load, reload, replies]);

  const providers = store?.providers ?? [];
  // The screen is made afresh for each account (keyed by it), so its marks and its error line are
  // the account's; an answer is applied only while this screen shows, for the account that sent it.
  const inFlight = useInFlight();
  const shown = useMounted();
  // One checkout at a time: each would make an order on the server. It ends at its answer or at
  // the command's time limit, and the provider dialog can be closed again.
  const checkout = (product: Product, provider: Provider) =>
    inFlight.run('checkout', async () => {
      setOpening(provider.id);
      setError('');
      const answer = await replies.act(() => LauncherApi.action('store_checkout', { product_id: product.id, provider: provider.id }), {
        changes: ['orders'],
        shown,
      });
      if (!shown()) return;
      setOpening('');
      if (answer.outcome === 'failed') setError(failureMessage(answer.failure, 'Не удалось начать оплату.'));
      if (answer.outcome !== 'done') return;
      setChosen(null);
      onNotice('Страница оплаты открыта в браузере. Покупка появится здесь сразу после подтверждения.');
      void load();
    });
  const buy = (product: Product) => {
    if (!user) {
      onAuth();
      return;
    }
    if (providers.length === 1) {
      void checkout(product, providers[0]!);
      return;
    }
    setError('');
    setChosen(product);
  };

  if (!store) {
    return <section className="panel">{error !== '' ? <p className="error">{error}</p> : <div className="skeleton server-skeleton" />}</section>;
  }
  if (store.enabled !== true) {
    return <StoreComing text="Мы готовим привилегии и возможности, которые помогут развивать проект. Новости об открытии появятся здесь." onNews={onNews} />;
  }
  const products = store.items ?? [];
  const canPay = store.checkout_available === true;
  return (
    <>
      {user && (
        <section className="panel store-wallet">
          <span className="store-symbol small">
            <Coins size={18} />
          </span>
          <div>
            <p className="muted">Баланс</p>
            <strong>{(user.balance ?? 0).toLocaleString('ru-RU')}</strong>
          </div>
          <Crown size={18} />
          <div>
            <p className="muted">Ранг</p>
            <strong>{user.rank ?? ''}</strong>
          </div>
        </section>
      )}
      {error !== '' && chosen === null && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      {!canPay && (
        <p className="muted store-note">
          <Clock size={14} /> Оплата временно недоступна — команда подключает платёжные сервисы.
        </p>
      )}
      {products.length > 0 ? (
        <div className="products">
          {products.map((product) => (
            <article className="panel product" key={product.id}>
              <span className="product-badge">{product.kind === 'rank' ? <Crown size={24} /> : <Coins size={24} />}</span>
              <h3>{product.name}</h3>
              <span className="pill">{productGrantLabel(product)}</span>
              {product.description ? <p className="muted">{product.description}</p> : null}
              <div className="product-foot">
                <span className="product-price">{formatPrice(product.price_minor, product.currency)}</span>
                <button type="button" className="primary" disabled={!canPay || opening !== ''} onClick={() => buy(product)}>
                  {user ? 'Купить' : 'Войти и купить'}
                </button>
              </div>
            </article>
          ))}
        </div>
      ) : (
        <section className="panel">
          <EmptyState icon={ShoppingBag} title="Витрина пока пуста">
            Товары появятся, когда команда их добавит.
          </EmptyState>
        </section>
      )}
      {user && orders.length > 0 && (
        <section className="panel stack">
          <h2>Мои покупки</h2>
          {orders.map((order) => (
            <div className="row spaced order" key={order.id}>
              <div>
                <strong>{order.product || 'Покупка'}</strong>
                <p className="muted">{orderTime(order.created_at)}</p>
              </div>
              <div className="row">
                <span>{formatPrice(order.total_minor, order.currency)}</span>
                <span className={`pill order-${order.status}`}>
                  {order.status === 'paid' && <Check size={12} />}
                  {orderStatusLabel(order.status)}
                </span>
              </div>
            </div>
          ))}
        </section>
      )}
      <p className="muted store-note">
        <ShieldCheck size={14} /> Оплата проходит на странице платёжного сервиса. Лаунчер не видит данные карты, а покупку подтверждает только сервер проекта.
      </p>
      <ProviderDialog
        product={chosen}
        providers={providers}
        opening={opening}
        error={error}
        onChoose={(provider) => chosen && void checkout(chosen, provider)}
        onClose={() => setChosen(null)}
      />
    </>
  );
}
