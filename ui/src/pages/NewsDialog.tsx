import { X } from 'lucide-react';
import { useModalDialog } from '../frame/useModalDialog';
import { formatDateTime } from '../state/format';
import type { NewsItem } from '../state/offline';

interface NewsDialogProps {
  item: NewsItem | null;
  open: boolean;
  onClose: () => void;
}

export function NewsDialog({ item, open, onClose }: NewsDialogProps) {
  const ref = useModalDialog(open, false, onClose);
  return (
    <dialog ref={ref} className="news-dialog" aria-label={item?.title ?? 'Новость'}>
      {item && (
        <>
          <div className="section-title">
            <h2>{item.title}</h2>
            <button type="button" className="icon-button" aria-label="Закрыть новость" onClick={onClose}>
              <X size={18} />
            </button>
          </div>
          <p className="muted">{formatDateTime(item.published_at)}</p>
          <p className="article-body">{item.body ?? item.summary}</p>
        </>
      )}
    </dialog>
  );
}
