import { ExternalLink, X } from 'lucide-react';
import { useModalDialog } from '../frame/useModalDialog';
import type { Product, Provider } from './storeRules';
import { formatPrice } from './storeRules';

interface ProviderDialogProps {
  product: Product | null;
  providers: readonly Provider[];
  opening: string;
  error: string;
  onChoose: (provider: Provider) => void;
  onClose: () => void;
}

/** The payment provider for the chosen product; nothing closes it while a checkout is being opened. */
export function ProviderDialog({ product, providers, opening, error, onChoose, onClose }: ProviderDialogProps) {
  const ref = useModalDialog(product !== null, opening !== '', onClose);
  return (
    <dialog ref={ref} className="provider-dialog" aria-label="Способ оплаты">
      {product && (
        <div className="stack">
          <div className="section-title">
            <h2>Способ оплаты</h2>
            <button type="button" className="icon-button" aria-label="Закрыть" disabled={opening !== ''} onClick={onClose}>
              <X size={18} />
            </button>
          </div>
          <p className="muted">
            {product.name} — {formatPrice(product.price_minor, product.currency)}
          </p>
          {error !== '' && (
            <p className="error" role="alert">
              {error}
            </p>
          )}
          {providers.map((provider) => (
            <button type="button" key={provider.id} className="secondary full provider-option" disabled={opening !== ''} onClick={() => onChoose(provider)}>
              {opening === provider.id ? 'Открываем…' : provider.title}
              <ExternalLink size={16} />
            </button>
          ))}
        </div>
      )}
    </dialog>
  );
}
