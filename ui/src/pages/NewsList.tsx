import { ArrowUpRight, Newspaper } from 'lucide-react';
import { EmptyState } from '../frame/EmptyState';
import { formatDateTime } from '../state/format';
import type { NewsItem } from '../state/offline';

interface NewsListProps {
  news: readonly NewsItem[];
  onOpen: (item: NewsItem) => void;
}

export function NewsList({ news, onOpen }: NewsListProps) {
  if (news.length === 0) {
    return (
      <EmptyState icon={Newspaper} title="Новости появятся здесь">
        Свежие события и обновления проекта.
      </EmptyState>
    );
  }
  return (
    <div className="news-grid">
      {news.map((item) => (
        <button type="button" key={item.id} className="news-card" onClick={() => onOpen(item)}>
          <span className="news-art">
            <Newspaper size={30} />
            <span>{item.pinned === true ? 'Важное' : 'Новости проекта'}</span>
          </span>
          <span className="news-body">
            <small>{formatDateTime(item.published_at)}</small>
            <h3>{item.title}</h3>
            <p>{item.summary}</p>
            <span className="read">
              Читать <ArrowUpRight size={15} />
            </span>
          </span>
        </button>
      ))}
    </div>
  );
}
