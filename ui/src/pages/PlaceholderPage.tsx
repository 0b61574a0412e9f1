import { Hourglass } from 'lucide-react';
import { EmptyState } from '../frame/EmptyState';
import { PageHeading } from '../frame/PageHeading';
import type { PageKey } from '../frame/navTabs';

// The pages that are not built yet keep their place in the navigation with their heading.
const HEADINGS: Partial<Record<PageKey, { title: string; caption: string; detail: string }>> = {
  friends: { title: 'Твои друзья', caption: 'Друзья', detail: 'Быть рядом, даже когда игра закрыта.' },
  chat: { title: 'Всегда на связи', caption: 'Чат', detail: 'Сообщения друзьям и разговоры между приключениями.' },
  store: { title: 'Поддержи любимый мир', caption: 'Магазин', detail: 'Больше возможностей для твоих историй.' },
  settings: { title: 'Как тебе удобно', caption: 'Настройки', detail: 'Твой лаунчер, твои привычки.' },
};

export function PlaceholderPage({ page }: { page: PageKey }) {
  const heading = HEADINGS[page];
  return (
    <>
      {heading && <PageHeading {...heading} />}
      <div className="panel">
        <EmptyState icon={Hourglass} title="Раздел скоро появится">
          Мы готовим этот раздел для следующей версии лаунчера.
        </EmptyState>
      </div>
    </>
  );
}
