import type { ReactNode } from 'react';

import { SkeletonCards, SkeletonRows } from '../../shell/Skeleton';
import { ViewPage } from '../../shell/ViewPage';
import { catalogLine } from './notes';
import './models.css';

// The view's frame: the active model card above the downloadable catalog. folder is where
// downloads go, null while it is not known.
export function ModelsLayout({
  active,
  catalog,
  folder,
}: {
  active: ReactNode;
  catalog: ReactNode;
  folder: string | null;
}) {
  return (
    <ViewPage
      title="Models"
      subtitle="Whisper models live on this machine. Downloads are the only request murmel makes to the internet."
      className="models-view"
    >
      <section className="models-section" aria-labelledby="active-model-heading">
        <h2 id="active-model-heading">Active model</h2>
        <div className="models-card">{active}</div>
      </section>
      <section className="models-section" aria-labelledby="catalog-heading">
        <h2 id="catalog-heading">Available to download</h2>
        <div className="models-card">
          <p className="catalog-line">{catalogLine(folder)}</p>
          {catalog}
        </div>
      </section>
    </ViewPage>
  );
}

export const activeSkeleton = <SkeletonRows count={2} />;

export const catalogSkeleton = (
  <div className="catalog-skeleton">
    <SkeletonCards count={3} minHeight={78} />
  </div>
);

// The view while its lists (or its own code) load.
export function ModelsSkeleton() {
  return <ModelsLayout active={activeSkeleton} catalog={catalogSkeleton} folder={null} />;
}
