import { PageHeading } from '../frame/PageHeading';
import type { NewsItem } from '../state/offline';
import { NewsList } from './NewsList';

export function NewsPage({ news, onOpen }: { news: readonly NewsItem[]; onOpen: (item: NewsItem) => void }) {
  return (
    <>
      <PageHeading title="Жизнь проекта" caption="Новости" detail="Обновления, события и истории сообщества." />
      <div className="panel">
        <NewsList news={news} onOpen={onOpen} />
      </div>
    </>
  );
}
