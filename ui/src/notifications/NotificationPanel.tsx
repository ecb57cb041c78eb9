import { Bell } from 'lucide-react';
import { SidebarEntry } from '../frame/SidebarEntry';

// The sidebar's bell. The notification list arrives with the notifications service; until then
// the bell has no badge and opens nothing.
export function NotificationPanel() {
  return <SidebarEntry label="Bildirimler" icon={<Bell size={22} />} onClick={() => undefined} />;
}
