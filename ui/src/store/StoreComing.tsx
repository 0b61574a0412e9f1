import { ArrowUpRight, ShoppingBag } from 'lucide-react';

/** The store's place while it cannot be shown: not connected, or not opened by the project yet. */
export function StoreComing({ text, onNews }: { text: string; onNews: () => void }) {
  return (
    <section className="panel store-coming">
      <span className="store-symbol">
        <ShoppingBag size={26} />
      </span>
      <p className="eyebrow">ГОТОВИМ ЧТО-ТО ХОРОШЕЕ</p>
      <h2>Магазин скоро откроется</h2>
      <p className="muted">{text}</p>
      <button type="button" className="secondary" onClick={onNews}>
        Следить за новостями <ArrowUpRight size={16} />
      </button>
    </section>
  );
}
