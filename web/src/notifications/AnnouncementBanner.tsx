import "./notifications.css";

import type { NotificationItem } from "./inbox";
import { openExternal } from "./NotificationBell";

export interface AnnouncementBannerProps {
  item: NotificationItem;
  labels: { dismiss: string; announcementOpen: string };
  onDismiss: (id: string) => void;
}

// The first queued warning or critical notice, above the open view.
export function AnnouncementBanner({ item, labels, onDismiss }: AnnouncementBannerProps) {
  return (
    <div class={`notif-banner notif-${item.severity}`} role="status" aria-live="polite" data-id={item.id}>
      <div class="notif-banner-text">
        <div class="notif-banner-title">{item.title}</div>
        {item.body && <div class="notif-banner-body">{item.body}</div>}
        {item.url && (
          <a
            class="notif-banner-link"
            href={item.url}
            target="_blank"
            rel="noopener noreferrer"
            onClick={(e) => {
              e.preventDefault();
              openExternal(item.url!);
            }}
          >
            {labels.announcementOpen}
          </a>
        )}
      </div>
      <button type="button" class="notif-banner-dismiss" aria-label={labels.dismiss} onClick={() => onDismiss(item.id)}>
        ×
      </button>
    </div>
  );
}
