// The views of the navigation, in their order and groups.

export type ViewId =
  | 'library'
  | 'categorize'
  | 'categories'
  | 'search'
  | 'triage'
  | 'duplicates'
  | 'explore'
  | 'stats'
  | 'rules'
  | 'tags'
  | 'settings';

export interface ViewInfo {
  id: ViewId;
  label: string;
}

export const navigation: { group: string; views: ViewInfo[] }[] = [
  {
    group: 'Library',
    views: [
      { id: 'library', label: 'All Photos' },
      { id: 'categorize', label: 'Categorize' },
      { id: 'categories', label: 'Categories' },
      { id: 'search', label: 'Semantic Search' },
    ],
  },
  {
    group: 'Review',
    views: [
      { id: 'triage', label: 'Uncategorized' },
      { id: 'duplicates', label: 'Duplicates' },
      { id: 'explore', label: 'Visualize' },
      { id: 'stats', label: 'Statistics' },
    ],
  },
  {
    group: 'Manage',
    views: [
      { id: 'rules', label: 'Edit Rules' },
      { id: 'tags', label: 'Tags & OCR' },
      { id: 'settings', label: 'Settings' },
    ],
  },
];

export function viewInfo(id: ViewId): ViewInfo {
  for (const g of navigation) {
    const v = g.views.find((x) => x.id === id);
    if (v) return v;
  }
  return navigation[0].views[0];
}

// Drop targets the desktop window reports to the service.
export const quickAddTarget = 'vellora-quick-add';
export const categorizeDropTarget = 'vellora-categorize-drop';
