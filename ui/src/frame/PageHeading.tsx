interface PageHeadingProps {
  title: string;
  caption: string;
  detail: string;
}

export function PageHeading({ title, caption, detail }: PageHeadingProps) {
  return (
    <div className="page-heading">
      <div>
        <p className="eyebrow">{caption}</p>
        <h1>{title}</h1>
        <p className="muted">{detail}</p>
      </div>
    </div>
  );
}
