// Toasts: bottom-right, at most three, four seconds each, following the page theme. Success
// toasts carry a check-circle, error toasts an X-circle; errors put the native text below.
import { CircleCheck, CircleX } from 'lucide-react';
import { toast, Toaster } from 'sonner';

import { usePage } from '../app/store';

export function toastSuccess(title: string, description?: string): void {
  toast.success(title, description === undefined ? {} : { description });
}

export function toastError(title: string, description?: string): void {
  toast.error(title, description === undefined ? {} : { description });
}

export function Toasts() {
  const theme = usePage((s) => s.theme);
  return (
    <Toaster
      position="bottom-right"
      visibleToasts={3}
      duration={4000}
      theme={theme}
      icons={{ success: <CircleCheck size={18} />, error: <CircleX size={18} /> }}
      toastOptions={{ className: 'toast' }}
    />
  );
}
